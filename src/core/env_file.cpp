#include "core/env_file.h"

#include "core/text.h"

namespace vh::env_file {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks at the end, and a carriage return left at the end of a last line without a line feed.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The name and where the value starts, when the line begins a definition.
struct Head {
  std::string_view name;
  size_t value_at = 0;
};

std::optional<Head> parse_head(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  constexpr std::string_view kExport = "export";
  if (line.substr(i).starts_with(kExport) && i + kExport.size() < line.size() && is_blank(line[i + kExport.size()])) {
    i += kExport.size();
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  size_t eq = line.find('=', i);
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(i, eq - i);
  if (!is_name(name)) return std::nullopt;  // comments and blank lines end here too
  return Head{name, eq + 1};
}

struct Definition {
  std::string_view name;
  std::string value;
};

// Calls `visit(first, last, definition or nullptr)` for each piece of the file in order; the
// pieces cover the lines [first, last) and every line once.
template <class Visit>
void for_each_entry(const std::vector<std::string_view>& lines, Visit&& visit) {
  // A quote of a kind that once ran to the end of the file cannot close later either (any such
  // quote would have closed the first one), so it is not looked for again: the reading stays
  // linear however many lines leave a quote open.
  bool ran_out_single = false, ran_out_double = false;
  std::vector<bool> joined;  // per line break inside the piece: a backslash removes it
  for (size_t i = 0; i < lines.size();) {
    auto head = parse_head(lines[i]);
    // Read the line the way the shell reads words: single quotes take everything up to the
    // next one, a backslash outside them protects the next character (at the end of a line it
    // joins the next line), and outside quotes a comment runs to the end of the line. Other
    // lines are read too, so that a quote or a backslash there takes the lines it covers along.
    char quote = 0;
    bool after_blank = !head;  // a line's first word may be a comment, a value's may not
    size_t last = i, pos = head ? head->value_at : 0, end = 0;
    joined.clear();
    for (;;) {
      std::string_view l = lines[last];
      end = l.size();
      bool continued = false;
      for (; pos < l.size(); ++pos) {
        char c = l[pos];
        if (quote == '\'') {
          if (c == '\'') quote = 0;
        } else if (c == '\\') {
          continued = pos + 1 == l.size();
          ++pos;
          after_blank = false;
        } else if (quote == '"') {
          if (c == '"') quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
          after_blank = false;
        } else if (is_blank(c)) {
          after_blank = true;
        } else if (c == '#' && after_blank) {
          end = pos;
          break;
        } else {
          after_blank = false;
        }
      }
      if (!quote && !continued) break;
      if (!quote) {
        if (last + 1 == lines.size()) break;  // nothing left to join
      } else {
        bool& ran_out = quote == '\'' ? ran_out_single : ran_out_double;
        if (ran_out || last + 1 == lines.size()) {
          ran_out = true;
          break;
        }
      }
      joined.push_back(continued);
      ++last;
      pos = 0;
    }
    if (quote) last = i;  // never closed: the line stands alone
    if (!head) {
      visit(i, last + 1, nullptr);
      i = last + 1;
      continue;
    }

    std::string value;
    if (quote) {  // the rest of its own line, as it stands
      value = trim_end(lines[i].substr(head->value_at));
    } else if (last == i) {
      value = trim_end(lines[i].substr(head->value_at, end - head->value_at));
    } else {
      // A backslash and the line break after it are dropped, as the shell drops them.
      auto add = [&](size_t k, std::string_view part) {
        if (k > i && joined[k - i - 1]) value.pop_back();  // the backslash
        else if (k > i) value += '\n';
        value += part;
      };
      add(i, lines[i].substr(head->value_at));
      for (size_t k = i + 1; k < last; ++k) add(k, lines[k]);
      add(last, lines[last].substr(0, end));
      value = std::string(trim_end(value));
    }
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
      value.pop_back();
      value.erase(0, 1);
    }

    bool utf8 = true;
    for (size_t k = i; k <= last && utf8; ++k) utf8 = is_valid_utf8(lines[k]);
    if (utf8) {
      Definition d{head->name, std::move(value)};
      visit(i, last + 1, &d);
    } else {
      visit(i, last + 1, nullptr);
    }
    i = last + 1;
  }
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

std::optional<std::string> lookup(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  for_each_entry(split_lines(text), [&](size_t, size_t, Definition* d) {
    if (d && d->name == name) found = std::move(d->value);
  });
  return found;
}

std::unordered_map<std::string, std::string> definitions(std::string_view text) {
  std::unordered_map<std::string, std::string> vars;
  for_each_entry(split_lines(text), [&](size_t, size_t, Definition* d) {
    if (d) vars.insert_or_assign(std::string(d->name), std::move(d->value));
  });
  return vars;
}

std::string with_definition(std::string_view text, std::string_view name, std::string_view line) {
  auto lines = split_lines(text);
  std::string out;
  out.reserve(text.size() + line.size() + 1);
  bool any = false, replaced = false;
  auto put = [&](std::string_view l) {
    if (any) out += '\n';
    out += l;
    any = true;
  };
  for_each_entry(lines, [&](size_t first, size_t last, Definition* d) {
    if (d && d->name == name) {
      if (!replaced) put(line);
      replaced = true;
      return;
    }
    for (size_t k = first; k < last; ++k) put(lines[k]);
  });
  if (!replaced) {
    // After a line ending in a backslash the shell would join the saved line to it.
    if (!out.empty() && out.back() == '\\') put("");
    put(line);
  }
  // A backslash that ended the file before a line feed joined nothing; without the line feed it
  // would be kept as a character.
  if (!out.empty() && out.back() == '\\' && text.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace vh::env_file
