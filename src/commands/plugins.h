#pragma once
// Checks and installations of the QQ, WeCom, DingTalk and Feishu channel plugins.
// Log target veltrane_helper::commands::config.
#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::plugins {

CommandResult check_qq_plugin();
CommandResult install_qq_plugin(AppHandle& app);
CommandResult check_wecom_plugin();
CommandResult install_wecom_plugin(AppHandle& app);
CommandResult check_ddingtalk_plugin();
CommandResult install_ddingtalk_plugin(AppHandle& app);
CommandResult check_feishu_plugin();
CommandResult install_feishu_plugin(AppHandle& app);

}  // namespace vh::plugins
