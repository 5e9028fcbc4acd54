#pragma once
// The window shell: GTK main loop, the window "main" with its web view, the asset scheme, the
// bridge, events to the page, the managed state and the shell's plugins.
//
// Thread rules: everything here runs on the main loop except `AppHandle::emit` and command
// replies, which may come from any thread and are carried to the main loop with
// g_main_context_invoke.
#include <memory>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "commands/registry.h"
#include "host/app_context.h"
#include "host/plugin.h"

namespace vh::host {

using InvokeHandler = bool (*)(std::string_view name, nlohmann::json args,
                               std::shared_ptr<AppHandle> app, vh::Reply reply);

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& manage(std::shared_ptr<FeishuInstallSession> session);
  Builder& invoke_handler(InvokeHandler handler);
  // Creates the window from `context` and runs the main loop; returns the exit status when the
  // window closes. Failures to start are fatal stops.
  int run(AppContext context, int argc, char** argv);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<FeishuInstallSession> session_;
  InvokeHandler handler_ = nullptr;
};

// The directory shipped resources live under: $VELTRANE_HELPER_RESOURCE_DIR when set, inside an
// AppImage $APPDIR/usr/lib/veltrane-helper, for an installed package <prefix>/lib/veltrane-helper
// next to <prefix>/bin, and for a build tree the directory beside the executable that holds
// `resources/`, else the source tree.
Result<std::string> resource_dir();

}  // namespace vh::host
