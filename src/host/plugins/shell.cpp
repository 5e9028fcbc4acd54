// Opening addresses with the desktop's default handler. Running programs (execute, spawn, ...)
// is refused: the application configures no program scope.
#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "core/process.h"
#include "host/plugin.h"
#include "host/url_rules.h"

namespace vh::host {

// Opens `address` with xdg-open unless `with` exactly matches one of the nine listed names; the
// match is case-sensitive, so "Firefox" is refused. The address is always the last argument, and
// the opener's output goes to /dev/null. A failed spawn is logged through address_for_log, which
// strips the query, the fragment and any user name or password, and the error is returned.
Result<void> open_with_desktop(const std::string& address, const std::optional<std::string>& with) {
  // Known openers only; `with` never names an arbitrary program.
  static constexpr std::array<std::string_view, 9> openers = {
      "xdg-open", "gio", "gnome-open", "kde-open", "wslview",
      "firefox",  "chromium", "google-chrome", "chromium-browser"};
  ProcessOptions opts;
  opts.program = "xdg-open";
  if (with) {
    bool known = false;
    for (auto o : openers) known = known || *with == o;
    if (!known) return fail(fmt::format("unknown program {}", *with));
    opts.program = *with;
    // gio needs its subcommand first, so the command becomes "gio open <address>".
    if (*with == "gio") opts.args.push_back("open");
  }
  opts.args.push_back(address);
  auto pid = spawn_detached(opts, "/dev/null", "/dev/null");
  if (!pid) {
    logger("veltrane_helper::host")
        .warn("打开地址失败 {}: {}", address_for_log(address), pid.error());
    return fail(pid.error());
  }
  return {};
}

Plugin shell_plugin() {
  Plugin p;
  p.name = "shell";
  // Checks run in this order: missing `path`, a `path` that is not a string, the scope, then the
  // opener. A `with` that is not a string is ignored, so xdg-open is used. An unknown opener is
  // reported only for an address the scope accepts.
  p.commands["open"] = [](Shell&, const nlohmann::json& args, Reply reply) {
    if (!args.is_object() || !args.contains("path"))
      return reply(fail("invalid args `path` for command `open`: command open missing required key path"));
    if (!args["path"].is_string())
      return reply(fail(fmt::format(
          "invalid args `path` for command `open`: invalid type: {}, expected a string",
          args["path"].dump())));
    std::string path = args["path"].get<std::string>();
    std::optional<std::string> with;
    if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
    if (!shell_open_allowed(path))
      return reply(fail(fmt::format(
          "Scoped command argument at position 0 was found, but failed regex validation "
          "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+")));
    auto r = open_with_desktop(path, with);
    reply(r ? CommandResult(Value(nullptr)) : CommandResult(fail(r.error())));
  };
  // All four commands share one handler that refuses every call. The reply names `program` only
  // when it is a string, and is empty otherwise.
  for (const char* cmd : {"execute", "spawn", "kill", "stdin_write"}) {
    p.commands[cmd] = [](Shell&, const nlohmann::json& args, Reply reply) {
      std::string program;
      if (args.is_object() && args.contains("program") && args["program"].is_string())
        program = args["program"].get<std::string>();
      reply(fail(fmt::format("program not allowed on the configured shell scope: {}", program)));
    };
  }
  return p;
}

}  // namespace vh::host
