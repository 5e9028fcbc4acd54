// Events between the page and the program: listen, unlisten, emit.
#include <fmt/format.h>

#include <cstdint>

#include "host/plugin.h"

namespace vh::host {
namespace {

// Accepts only non-empty names made of ASCII letters, digits, `-`, `/`, `:` and `_`; for example
// "app:ready" passes while "app ready" fails on the space, and the cast to unsigned char keeps
// bytes above 127 out of the negative range isalnum does not take.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// The event name under `event`, or the error text.
Result<std::string> event_arg(std::string_view command, const nlohmann::json& args) {
  // A non-object or an object without `event` gets the "missing required key" text; a present but
  // non-string or badly formed name gets the naming-rule text.
  if (!args.is_object() || !args.contains("event"))
    return fail(fmt::format("invalid args `event` for command `{}`: command {} missing required "
                            "key event",
                            command, command));
  const auto& e = args["event"];
  if (!e.is_string() || !valid_event_name(e.get<std::string>()))
    return fail(fmt::format("invalid args `event` for command `{}`: Event name must include only "
                            "alphanumeric characters, `-`, `/`, `:` and `_`.",
                            command));
  return e.get<std::string>();
}

Result<uint32_t> u32_arg(std::string_view command, const nlohmann::json& args,
                         std::string_view key) {
  if (!args.contains(key))
    return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                            key, command, command, key));
  const auto& v = args[std::string(key)];
  // Only whole numbers from 0 to UINT32_MAX pass, so -1, 4294967296 and 1.5 are all refused, with
  // the offending value dumped into the message.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > UINT32_MAX)
    return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected u32",
                            key, command, v.dump()));
  return static_cast<uint32_t>(v.get<int64_t>());
}

void emit_command(std::string_view name, Shell& shell, const nlohmann::json& args, Reply reply) {
  auto event = event_arg(name, args);
  if (!event) return reply(fail(event.error()));
  // An absent `payload` is delivered as null rather than refused; the reply is sent only after
  // deliver_event returns.
  nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
  shell.deliver_event(*event, payload);
  reply(Value(nullptr));
}

}  // namespace

Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  p.commands["listen"] = [](Shell& shell, const nlohmann::json& args, Reply reply) {
    // The event name is checked before the handler, so a call missing both reports the event
    // error; the answer is the id add_listener hands back.
    auto event = event_arg("listen", args);
    if (!event) return reply(fail(event.error()));
    auto handler = u32_arg("listen", args, "handler");
    if (!handler) return reply(fail(handler.error()));
    reply(Value(shell.add_listener(*event, *handler)));
  };
  p.commands["unlisten"] = [](Shell& shell, const nlohmann::json& args, Reply reply) {
    auto id = u32_arg("unlisten", args, "eventId");
    if (!id) return reply(fail(id.error()));
    // The id is passed on as given, and the reply is null whatever remove_listener did with it.
    shell.remove_listener(*id);
    reply(Value(nullptr));
  };
  p.commands["emit"] = [](Shell& shell, const nlohmann::json& args, Reply reply) {
    emit_command("emit", shell, args, std::move(reply));
  };
  // One window: emitting to a target is emitting to it.
  p.commands["emit_to"] = [](Shell& shell, const nlohmann::json& args, Reply reply) {
    emit_command("emit_to", shell, args, std::move(reply));
  };
  return p;
}

}  // namespace vh::host
