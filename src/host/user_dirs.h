#pragma once
// The XDG base directories the window keeps its site data and cache in. Header-only, no GTK.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vh::host {

// An XDG base directory: the variable's `value` when it is an absolute path, else
// `home` + `under_home` ("/.local/share", "/.cache"). A relative value is ignored, as the XDG
// rules ask: it would name another place for each working directory the program starts in.
// Nothing when neither gives an absolute path.
inline std::optional<std::string> xdg_base_dir(const char* value,
                                               const std::optional<std::string>& home,
                                               std::string_view under_home) {
  if (value && value[0] == '/') return std::string(value);
  if (home && home->starts_with('/')) return *home + std::string(under_home);
  return std::nullopt;
}

// The home directory as the operating system names it (bytes as they are): HOME when set and not
// empty, else the account's entry in the user database. Main thread only (getpwuid).
inline std::optional<std::string> raw_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace vh::host
