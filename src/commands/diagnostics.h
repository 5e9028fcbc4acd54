#pragma once
// Doctor checks, system information, AI and channel tests, the WhatsApp login terminal.
// Log target veltrane_helper::commands::diagnostics.
#include <string>

#include "commands/types.h"

namespace vh::diagnostics {

CommandResult run_doctor();
CommandResult test_ai_connection();
CommandResult get_system_info();
CommandResult test_channel(const std::string& channel_type);
CommandResult start_channel_login(const std::string& channel_type);

}  // namespace vh::diagnostics
