#pragma once
// Files compiled into the program (generated tables, see embed_files.py).
#include <span>
#include <string_view>

namespace vh::host {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js", "app.json", ...
  std::string_view data;
};

// The front end's build output, keyed by "/relative/path".
std::span<const EmbeddedFile> frontend_assets();
// The application context's files (app-config) and the shell's injected scripts.
std::span<const EmbeddedFile> app_files();

// The entry for `path` in `table`, or nothing.
inline const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table,
                                         std::string_view path) {
  for (const auto& f : table)
    if (f.path == path && !f.path.empty()) return &f;
  return nullptr;
}

}  // namespace vh::host
