#pragma once
// The shell's own plugins ("plugin:NAME|COMMAND"). A plugin command runs on the main loop and
// answers through `reply` exactly once (now or later, from the main loop or any thread).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/types.h"
#include "core/result.h"
#include "host/app_context.h"

namespace vh::host {

using Reply = std::function<void(CommandResult)>;

// What a plugin may ask of the shell. Main loop only.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const AppContext& context() const = 0;
  // Runs every listener of `event` in the page with `payload`.
  virtual void deliver_event(const std::string& event, const nlohmann::json& payload) = 0;
  virtual uint32_t add_listener(std::string event, uint32_t handler) = 0;
  virtual void remove_listener(uint32_t event_id) = 0;
  // Ends the process with `code` (after tearing the window down).
  virtual void exit(int code) = 0;
  // Starts a new instance of the program, then ends this one.
  virtual Result<void> restart() = 0;
  // Sends `message` to the page's channel callback `id` (an argument "__CHANNEL__:<id>").
  virtual void send_to_channel(uint32_t id, const nlohmann::json& message) = 0;
};

using PluginCommand = std::function<void(Shell&, const nlohmann::json& args, Reply reply)>;

struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand, std::less<>> commands;
  std::string init_script;  // injected into every page at document start; may be empty
};

// The plugins main() registers, in this order.
Plugin updater_plugin();
Plugin shell_plugin();
Plugin fs_plugin();
Plugin process_plugin();
Plugin notification_plugin();
// The shell's core plugins, always present.
Plugin app_plugin();
Plugin event_plugin();

// Hands an address to the desktop's default handler (`xdg-open`, found on PATH), or to one of
// the known openers named by `with`. The address is passed as one argument, never through a
// shell. Does not wait for the handler.
Result<void> open_with_desktop(const std::string& address,
                               const std::optional<std::string>& with = std::nullopt);

}  // namespace vh::host
