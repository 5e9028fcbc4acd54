#pragma once
// The gateway service: start, stop, restart, status and logs.
// Log target veltrane_helper::commands::service.
#include <cstdint>
#include <optional>

#include "commands/types.h"

namespace vh::service {

CommandResult start_service();
CommandResult stop_service();
CommandResult restart_service();
CommandResult get_service_status();
CommandResult get_logs(std::optional<uint32_t> lines);
CommandResult clear_service_logs();

}  // namespace vh::service
