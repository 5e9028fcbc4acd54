#include "commands/process.h"

#include "commands/not_built.h"

namespace vh::process_cmd {

CommandResult check_veltrane_installed() { return not_built("check_veltrane_installed"); }
CommandResult get_veltrane_version() { return not_built("get_veltrane_version"); }
CommandResult check_port_in_use(uint16_t port) { return not_built("check_port_in_use"); }

}  // namespace vh::process_cmd
