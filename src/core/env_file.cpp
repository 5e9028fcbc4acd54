#include "core/env_file.h"

#include "core/text.h"

#include <algorithm>
#include <cstdint>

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

// Outside quotes a word starts after a blank or after one of the shell's operator characters;
// a "#" there starts a comment.
bool ends_word(char c) {
  return is_blank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// How the reading stands at the start of a line that goes on from the one before: inside single
// or double quotes, or outside quotes after a backslash joined the lines, with or without a word
// boundary right before the backslash (the backslash and the line break are as if never there).
enum Carry : uint8_t { kInSingle, kInDouble, kJoinedInWord, kJoinedAtWordStart };

// One line read the way the shell reads words, from `pos` on: single quotes take everything up
// to the next one, a backslash outside them protects the next character (at the end of a line it
// joins the next line), and outside quotes a comment runs to the end of the line.
struct LineRead {
  char quote = 0;           // the quote still open at the end of the line
  bool at_word_start = false;
  bool continued = false;   // a backslash joins the next line
  size_t end = 0;           // where the line's text ends (a comment cut off)
};

LineRead read_line(std::string_view l, size_t pos, char quote, bool at_word_start) {
  LineRead r{quote, at_word_start, false, l.size()};
  for (; pos < l.size(); ++pos) {
    char c = l[pos];
    if (r.quote == '\'') {
      if (c == '\'') r.quote = 0;
    } else if (c == '\\') {
      if (pos + 1 == l.size()) {
        r.continued = true;  // the word goes on as if the line break were not there
      } else {
        ++pos;
        r.at_word_start = false;
      }
    } else if (r.quote == '"') {
      if (c == '"') r.quote = 0;
    } else if (c == '"' || c == '\'') {
      r.quote = c;
      r.at_word_start = false;
    } else if (ends_word(c)) {
      r.at_word_start = true;
    } else if (c == '#' && r.at_word_start) {
      r.end = pos;
      break;
    } else {
      r.at_word_start = false;
    }
  }
  return r;
}

std::optional<Carry> carry_of(const LineRead& r) {
  if (r.quote == '\'') return kInSingle;
  if (r.quote == '"') return kInDouble;
  if (r.continued) return r.at_word_start ? kJoinedAtWordStart : kJoinedInWord;
  return std::nullopt;
}

LineRead read_carried(std::string_view l, Carry carry) {
  return read_line(l, 0, carry == kInSingle ? '\'' : carry == kInDouble ? '"' : 0, carry == kJoinedAtWordStart);
}

// Calls `visit(first, last, definition or nullptr, open)` for each piece of the file in order; the
// pieces cover the lines [first, last) and every line once. `open` tells a line that stands alone
// because a quote on it never closes before the end of the file. `final_line_feed`: the text ends
// in a line feed, which a backslash ending the last line takes away with it.
template <class Visit>
void for_each_entry(const std::vector<std::string_view>& lines, bool final_line_feed, Visit&& visit) {
  // Whether the reading, carried into a line in a given way, reaches the end of the file inside a
  // quote depends on that line and that way alone. Once found it is remembered, so no line is read
  // again in the same way for it and the whole reading stays linear however many quotes never
  // close.
  std::vector<uint8_t> runs_out(lines.size());  // bit per Carry
  std::vector<std::pair<size_t, Carry>> passed;
  std::vector<size_t> ends;  // per line of the piece: where its text ends
  std::vector<bool> joined;  // per line break inside the piece: a backslash removes it
  for (size_t i = 0; i < lines.size();) {
    auto head = parse_head(lines[i]);
    // A line's first word may be a comment, a value's may not.
    LineRead r = read_line(lines[i], head ? head->value_at : 0, 0, !head);
    size_t last = i;
    bool open = false, dropped = false;
    passed.clear();
    ends.assign(1, r.end);
    joined.clear();
    for (auto carry = carry_of(r); carry; carry = carry_of(r)) {
      if (!r.quote && last + 1 == lines.size()) {  // a final backslash joins nothing
        dropped = final_line_feed;
        break;
      }
      // A quote open at the end of the file, or a way into the next line known to lead there.
      open = last + 1 == lines.size() || (runs_out[last + 1] & (1u << *carry));
      if (open) {
        for (auto [k, c] : passed) runs_out[k] |= uint8_t(1u << c);
        break;
      }
      joined.push_back(r.continued);
      ++last;
      passed.emplace_back(last, *carry);
      r = read_carried(lines[last], *carry);
      ends.push_back(r.end);
    }
    if (open) last = i;  // never closed: the line stands alone
    if (!head) {
      visit(i, last + 1, nullptr, open);
      i = last + 1;
      continue;
    }

    std::string value;
    if (open) {  // the rest of its own line, as it stands
      value = trim_end(lines[i].substr(head->value_at));
    } else {
      // A backslash and the line break after it are dropped, as the shell drops them.
      for (size_t k = i; k <= last; ++k) {
        if (k > i && joined[k - i - 1]) value.pop_back();  // the backslash
        else if (k > i) value += '\n';
        size_t from = k == i ? head->value_at : 0;
        value += lines[k].substr(from, ends[k - i] - from);
      }
      if (dropped) value.pop_back();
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
      visit(i, last + 1, &d, open);
    } else {
      visit(i, last + 1, nullptr, open);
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
  for_each_entry(split_lines(text), text.ends_with('\n'), [&](size_t, size_t, Definition* d, bool) {
    if (d && d->name == name) found = std::move(d->value);
  });
  return found;
}

std::unordered_map<std::string, std::string> definitions(std::string_view text) {
  std::unordered_map<std::string, std::string> vars;
  for_each_entry(split_lines(text), text.ends_with('\n'), [&](size_t, size_t, Definition* d, bool) {
    if (d) vars.insert_or_assign(std::string(d->name), std::move(d->value));
  });
  return vars;
}

Edited with_definition(std::string_view text, std::string_view name, std::string_view line) {
  auto lines = split_lines(text);
  Edited edit;
  std::string& out = edit.text;
  out.reserve(text.size() + line.size() + 1);
  std::vector<size_t> origin;  // per line put out: its line in the old text, or npos for new ones
  std::vector<bool> open_before(lines.size());
  bool replaced = false;
  size_t last_piece_at = 0, last_piece_line = 0;  // where the last piece kept starts in `out`
  // A line ending in a carriage return keeps it only with a carriage return and a line feed after
  // it: one before a line feed alone belongs to the line break.
  auto separator = [&] { return origin.empty() ? "" : out.ends_with('\r') ? "\r\n" : "\n"; };
  auto put = [&](std::string_view l, size_t from) {
    out += separator();
    out += l;
    origin.push_back(from);
  };
  for_each_entry(lines, text.ends_with('\n'), [&](size_t first, size_t last, Definition* d, bool open) {
    open_before[first] = open;
    if (d && d->name == name) {
      if (!replaced) put(line, std::string_view::npos);
      replaced = true;
      return;
    }
    last_piece_at = out.size() + std::string_view(separator()).size();
    last_piece_line = origin.size();
    for (size_t k = first; k < last; ++k) put(lines[k], k);
  });
  if (!replaced && out.ends_with('\\') && !text.ends_with('\n')) {
    // A backslash ending the file keeps itself as a character only while no line feed follows:
    // the saved line goes before the last piece instead.
    out.insert(last_piece_at, std::string(line) + "\n");
    origin.insert(origin.begin() + static_cast<std::ptrdiff_t>(last_piece_line), std::string_view::npos);
  } else if (!replaced) {
    // After a line ending in a backslash the shell would join the saved line to it.
    if (out.ends_with('\\')) put("", std::string_view::npos);
    put(line, std::string_view::npos);
  }
  // A backslash that ended the file before a line feed joined nothing; without the line feed it
  // would be kept as a character.
  if (!out.empty() && out.back() == '\\' && text.ends_with('\n')) out += '\n';

  // A quote that never closed may close on the saved line, or on a line after a removed
  // definition, and then take the lines up to there along.
  if (std::find(open_before.begin(), open_before.end(), true) != open_before.end()) {
    for_each_entry(split_lines(out), out.ends_with('\n'), [&](size_t first, size_t, Definition*, bool open) {
      size_t from = origin[first];
      if (!edit.open_quote_line && !open && from != std::string_view::npos && open_before[from])
        edit.open_quote_line = from + 1;
    });
  }
  return edit;
}

}  // namespace vh::env_file
