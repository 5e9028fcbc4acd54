#include "core/env_file.h"

#include "core/text.h"

namespace vh::env_file {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks at both ends, and a carriage return left at the end of a last line without a line feed.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<Definition> parse_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  line = trim_blanks(line);
  constexpr std::string_view kExport = "export";
  if (line.starts_with(kExport) && line.size() > kExport.size() && is_blank(line[kExport.size()])) {
    line.remove_prefix(kExport.size());
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, eq);
  if (!is_name(name)) return std::nullopt;  // comments and blank lines end here too
  std::string_view value = line.substr(eq + 1);
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
    value.remove_prefix(1);
    value.remove_suffix(1);
  }
  return Definition{name, value};
}

std::optional<std::string> lookup(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  for (std::string_view line : split_lines(text))
    if (auto d = parse_line(line); d && d->name == name) found = std::string(d->value);
  return found;
}

std::unordered_map<std::string, std::string> definitions(std::string_view text) {
  std::unordered_map<std::string, std::string> vars;
  for (std::string_view line : split_lines(text))
    if (auto d = parse_line(line)) vars.insert_or_assign(std::string(d->name), std::string(d->value));
  return vars;
}

}  // namespace vh::env_file
