#include "commands/diagnostics.h"

#include "commands/not_built.h"

namespace vh::diagnostics {

CommandResult run_doctor() { return not_built("run_doctor"); }
CommandResult test_ai_connection() { return not_built("test_ai_connection"); }
CommandResult get_system_info() { return not_built("get_system_info"); }
CommandResult test_channel(const std::string& channel_type) { return not_built("test_channel"); }
CommandResult start_channel_login(const std::string& channel_type) { return not_built("start_channel_login"); }

}  // namespace vh::diagnostics
