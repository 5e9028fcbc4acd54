#include "commands/plugins.h"

#include "commands/not_built.h"

namespace vh::plugins {

CommandResult check_qq_plugin() { return not_built("check_qq_plugin"); }
CommandResult install_qq_plugin(AppHandle& app) { return not_built("install_qq_plugin"); }
CommandResult check_wecom_plugin() { return not_built("check_wecom_plugin"); }
CommandResult install_wecom_plugin(AppHandle& app) { return not_built("install_wecom_plugin"); }
CommandResult check_ddingtalk_plugin() { return not_built("check_ddingtalk_plugin"); }
CommandResult install_ddingtalk_plugin(AppHandle& app) { return not_built("install_ddingtalk_plugin"); }
CommandResult check_feishu_plugin() { return not_built("check_feishu_plugin"); }
CommandResult install_feishu_plugin(AppHandle& app) { return not_built("install_feishu_plugin"); }

}  // namespace vh::plugins
