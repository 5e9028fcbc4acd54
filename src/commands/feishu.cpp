#include "commands/feishu.h"

#include "commands/not_built.h"

namespace vh::feishu {

CommandResult start_feishu_interactive_install(FeishuInstallSession& session, AppHandle& app) { return not_built("start_feishu_interactive_install"); }
CommandResult send_feishu_install_input(const std::string& input, FeishuInstallSession& session) { return not_built("send_feishu_install_input"); }
CommandResult stop_feishu_install(FeishuInstallSession& session) { return not_built("stop_feishu_install"); }

}  // namespace vh::feishu
