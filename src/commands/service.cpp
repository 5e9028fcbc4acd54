#include "commands/service.h"

#include "commands/not_built.h"

namespace vh::service {

CommandResult start_service() { return not_built("start_service"); }
CommandResult stop_service() { return not_built("stop_service"); }
CommandResult restart_service() { return not_built("restart_service"); }
CommandResult get_service_status() { return not_built("get_service_status"); }
CommandResult get_logs(std::optional<uint32_t> lines) { return not_built("get_logs"); }
CommandResult clear_service_logs() { return not_built("clear_service_logs"); }

}  // namespace vh::service
