#pragma once
// Where a file the page downloads is saved: the user's download directory, under the name the
// page suggested, never over an existing file. Header-only, no GTK.
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace vh::host {

// The user's download directory: the XDG one when it is set and is not the home directory
// itself (which is how a disabled entry reads), else ~/Downloads.
inline std::string download_dir(const char* xdg_download_dir, const std::string& home) {
  auto trimmed = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  if (xdg_download_dir && *xdg_download_dir && trimmed(xdg_download_dir) != trimmed(home))
    return trimmed(xdg_download_dir);
  return trimmed(home) + "/Downloads";
}

// Longest file name that `safe_file_name` gives, in bytes (leaves room for " (9999)" below the
// file systems' 255).
constexpr size_t kMaxFileNameBytes = 200;
// Longest ending after the last dot that is kept as the extension when a name is shortened.
constexpr size_t kMaxExtensionBytes = 16;

// A plain file name from the name the page suggested: no directory part, no control
// characters, not hidden; "download" when nothing is left. A name longer than
// kMaxFileNameBytes is shortened before its extension, never inside a UTF-8 character.
inline std::string safe_file_name(std::string_view suggested) {
  if (size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    name += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c;
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.size() > kMaxFileNameBytes) {
    size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes
                          ? name.substr(dot)
                          : std::string();
    std::string_view stem(name.data(), kMaxFileNameBytes - ext.size());
    name = std::string(stem.substr(0, utf8_clean_length(stem))) + ext;
  }
  return name.empty() ? "download" : name;
}

// "<dir>/<name>", or when that exists "<dir>/<stem> (1)<ext>", " (2)" and so on. A link counts
// as existing even when it points nowhere (the file must not be written through it).
inline std::optional<std::string> free_download_path(
    const std::string& dir, const std::string& name,
    const std::function<bool(const std::string&)>& exists = [](const std::string& p) {
      struct stat st;
      return ::lstat(p.c_str(), &st) == 0;
    }) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::string path = n == 0 ? fmt::format("{}/{}", dir, name)
                              : fmt::format("{}/{} ({}){}", dir, stem, n, ext);
    if (!exists(path)) return path;
  }
  return std::nullopt;
}

}  // namespace vh::host
