// Identity of the application: version, name, identifier.
#include <thread>

#include "host/plugin.h"
#include "update/updater.h"

namespace vh::host {

Plugin app_plugin() {
  Plugin p;
  p.name = "app";
  p.commands["version"] = [](Shell& s, const nlohmann::json&, Reply reply) {
    reply(Value(s.context().version));
  };
  p.commands["name"] = [](Shell& s, const nlohmann::json&, Reply reply) {
    reply(Value(s.context().product_name));
  };
  p.commands["identifier"] = [](Shell& s, const nlohmann::json&, Reply reply) {
    reply(Value(s.context().identifier));
  };
  p.commands["shell_version"] = [](Shell& s, const nlohmann::json&, Reply reply) {
    reply(Value(s.context().version));
  };
  p.commands["bundle_type"] = [](Shell&, const nlohmann::json&, Reply reply) {
    // "appimage", "deb", "rpm", or null for a copy no package installed. Asking dpkg or rpm
    // takes a moment: off the main loop.
    std::thread([reply = std::move(reply)] {
      auto name = update::kind_name(update::this_package_kind());
      reply(name ? Value(*name) : Value(nullptr));
    }).detach();
  };
  for (const char* cmd : {"register_listener", "remove_listener"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) { reply(Value(nullptr)); };
  return p;
}

}  // namespace vh::host
