// Exit and relaunch of the application.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "host/plugin.h"

namespace vh::host {

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.commands["exit"] = [](Shell& shell, const nlohmann::json& args, Reply reply) {
    int code = 0;
    if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
      const auto& c = args["code"];
      // A number above the signed range is read as unsigned: it must not wrap into an i32.
      bool fits = c.is_number_unsigned()
                      ? c.get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}
                      : c.is_number_integer() &&
                            c.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                            c.get<int64_t>() <= std::numeric_limits<int32_t>::max();
      if (!fits) {
        reply(fail(fmt::format("invalid args `code` for command `exit`: invalid type: {}, "
                               "expected i32",
                               c.dump())));
        return;
      }
      code = static_cast<int>(c.get<int64_t>());
    }
    reply(Value(nullptr));
    shell.exit(code);
  };
  p.commands["restart"] = [](Shell& shell, const nlohmann::json&, Reply reply) {
    auto r = shell.restart();
    if (!r) return reply(fail(r.error()));
    // The new instance is starting and this one is on its way out: the call stays unanswered
    // (dropping the reply would reject the page's promise with a failure meanwhile).
    static auto* parked = new std::vector<Reply>;
    parked->push_back(std::move(reply));
  };
  return p;
}

}  // namespace vh::host
