#pragma once
// The permission table of the shell's own plugin commands ("plugin:NAME|COMMAND"), read from the
// application's capability file. The application's own commands never pass through it.
// Header-only and free of GTK so the table is unit-tested on its own.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vh::host {

class Acl {
 public:
  // Capability file: {"windows": ["main"], "permissions": ["plugin:app|version", ...]}.
  // Throws nlohmann::json::exception on a malformed file (a build error, caught at start-up).
  static Acl from_capability(const nlohmann::json& capability) {
    Acl acl;
    std::set<std::string> windows;
    for (const auto& w : capability.at("windows")) windows.insert(w.get<std::string>());
    for (const auto& p : capability.at("permissions")) {
      auto& labels = acl.allowed_[p.get<std::string>()];
      labels.insert(windows.begin(), windows.end());
    }
    return acl;
  }

  // True when `command` (the full key, "plugin:shell|open") may be called from the window
  // labelled `window_label`. Exact, case-sensitive match of the whole key.
  bool allows(std::string_view command, std::string_view window_label) const {
    auto it = allowed_.find(command);
    return it != allowed_.end() && it->second.contains(std::string(window_label));
  }

  static std::string refusal(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
  }

  size_t size() const { return allowed_.size(); }
  const std::map<std::string, std::set<std::string>, std::less<>>& entries() const {
    return allowed_;
  }

 private:
  std::map<std::string, std::set<std::string>, std::less<>> allowed_;
};

}  // namespace vh::host
