// Identity of the application: version, name, identifier.
#include <cstdlib>

#include "host/plugin.h"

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
    // Only an AppImage can be told apart at run time; other installs answer null.
    reply(std::getenv("APPIMAGE") ? Value("appimage") : Value(nullptr));
  };
  for (const char* cmd : {"register_listener", "remove_listener"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) { reply(Value(nullptr)); };
  return p;
}

}  // namespace vh::host
