#include "commands/installer.h"

#include "commands/not_built.h"

namespace vh::installer {

CommandResult install_all_components(const std::optional<std::string>& registry, AppHandle& app) { return not_built("install_all_components"); }
CommandResult init_veltrane_config() { return not_built("init_veltrane_config"); }
CommandResult setup_shell_integration() { return not_built("setup_shell_integration"); }
CommandResult check_environment() { return not_built("check_environment"); }
CommandResult update_veltrane(AppHandle& app) { return not_built("update_veltrane"); }
CommandResult uninstall_veltrane(bool fully) { return not_built("uninstall_veltrane"); }
CommandResult check_veltrane_update() { return not_built("check_veltrane_update"); }
CommandResult install_nodejs() { return not_built("install_nodejs"); }
CommandResult install_veltrane() { return not_built("install_veltrane"); }
CommandResult open_install_terminal(const std::string& install_type) { return not_built("open_install_terminal"); }

}  // namespace vh::installer
