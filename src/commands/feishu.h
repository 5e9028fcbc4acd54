#pragma once
// The interactive Feishu onboarding installer. Log target veltrane_helper::commands::feishu.
#include <string>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::feishu {

CommandResult start_feishu_interactive_install(FeishuInstallSession& session, AppHandle& app);
CommandResult send_feishu_install_input(const std::string& input, FeishuInstallSession& session);
CommandResult stop_feishu_install(FeishuInstallSession& session);

}  // namespace vh::feishu
