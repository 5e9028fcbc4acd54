#pragma once
// One logger per target ("veltrane_helper::utils::shell", ...), all writing to standard error.
//
// The filter comes from VELTRANE_HELPER_LOG: a comma-separated list of `level` or
// `target=level` items (`info,veltrane_helper::commands::service=debug`); the longest matching
// target prefix wins; default `info`. VELTRANE_HELPER_LOG_STYLE is `auto`, `always` or `never`.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vh {

// Installs the console logger once per process. Returns the warnings for parts of the filter
// that could not be parsed (also written to standard error as "warning: {}, ignoring it").
std::vector<std::string> init_logging(const char* filter_text, const char* style_text);

// The logger of a target; created on first use with the level the filter gives it.
spdlog::logger& logger(std::string_view target);

// For tests: keep every formatted record ("LEVEL target: message") in memory.
void log_capture_start();
std::vector<std::string> log_capture_lines();
void log_capture_clear();

}  // namespace vh
