#pragma once
// One-click installation, configuration initialisation, shell integration, environment check,
// update and uninstallation. Log target veltrane_helper::commands::installer.
#include <optional>
#include <string>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::installer {

CommandResult install_all_components(const std::optional<std::string>& registry, AppHandle& app);
CommandResult init_veltrane_config();
CommandResult setup_shell_integration();
CommandResult check_environment();
CommandResult update_veltrane(AppHandle& app);
CommandResult uninstall_veltrane(bool fully);
CommandResult check_veltrane_update();
CommandResult install_nodejs();
CommandResult install_veltrane();
CommandResult open_install_terminal(const std::string& install_type);

}  // namespace vh::installer
