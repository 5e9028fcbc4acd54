#pragma once
// Agent presence and port probes. Log target veltrane_helper::commands::process.
#include <cstdint>

#include "commands/types.h"

namespace vh::process_cmd {

CommandResult check_veltrane_installed();
CommandResult get_veltrane_version();
CommandResult check_port_in_use(uint16_t port);

}  // namespace vh::process_cmd
