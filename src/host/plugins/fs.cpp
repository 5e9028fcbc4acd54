// The file-system plugin, registered with an empty scope: the front end holds no path, so every
// call is refused before anything on disk is touched.
#include <fmt/format.h>

#include "host/plugin.h"

namespace vh::host {

Plugin fs_plugin() {
  Plugin p;
  p.name = "fs";
  for (const char* cmd : {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file",
                          "read_text_file_lines", "read_text_file_lines_next", "write", "remove",
                          "rename", "copy_file", "stat", "lstat", "truncate", "write_file",
                          "write_text_file"}) {
    p.commands[cmd] = [](Shell&, const nlohmann::json& args, Reply reply) {
      std::string path;
      if (args.is_object() && args.contains("path") && args["path"].is_string())
        path = args["path"].get<std::string>();
      reply(fail(fmt::format(
          "forbidden path: {} (this application grants no file-system access)", path)));
    };
  }
  return p;
}

}  // namespace vh::host
