#pragma once
// Shared between the installer's source files only.
#include <chrono>

#include "core/log.h"

namespace vh::installer {

spdlog::logger& log();
// The installer's waits; tests replace them through set_sleep_for_tests.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace vh::installer
