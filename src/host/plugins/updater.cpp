// The self-updater's commands. The update installer is not built yet: every command answers an
// error saying so, so the front end shows a clear failure instead of a silent "no update".
#include <fmt/format.h>

#include "host/plugin.h"

namespace vh::host {

Plugin updater_plugin() {
  Plugin p;
  p.name = "updater";
  for (const char* cmd : {"check", "download", "download_and_install", "install"}) {
    std::string name = cmd;
    p.commands[name] = [name](Shell&, const nlohmann::json&, Reply reply) {
      reply(fail(fmt::format("应用自动更新尚未实现（plugin:updater|{}）", name)));
    };
  }
  return p;
}

}  // namespace vh::host
