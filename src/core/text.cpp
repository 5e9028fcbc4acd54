/*
 * Standalone UTF-8 and string helpers with no locale dependence. utf8_sequence checks one encoded
 * character and feeds both is_valid_utf8 and lossy_utf8. is_space_at recognises one whitespace
 * character of one to three bytes and drives the trim family, which all work from trim_view. The
 * rest escape and format strings for log lines.
 */
#include "core/text.h"

#include <fmt/format.h>

namespace vh {

// Looks back over at most four bytes for the last lead byte and drops it if its sequence is
// incomplete. For "a\xE2\x82", 0x82 is a continuation byte, and 0xE2 at back 2 needs 3 bytes, so
// the result is 1.
size_t utf8_clean_length(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    // The lead byte alone gives the sequence length; whether the sequence is otherwise valid is
    // not checked here.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `bad` gets the
// number of bytes that form the maximal invalid prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, and F5 and above lie past U+10FFFF, so
  // both fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges reject overlong three- and four-byte forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input is invalid; `bad` then covers only the bytes seen so
    // far.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // After "\xE2\x82A", `bad` is 2 when 'A' fails, so lossy_utf8 emits one U+FFFD for both bytes
    // and then keeps 'A'.
    bad = k + 1;
  }
  return need + 1;
}

bool is_space_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // Non-ASCII White_Space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000.
  auto rest = s.substr(i);
  static const char* spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* sp : spaces) {
    std::string_view v(sp);
    if (rest.substr(0, v.size()) == v) {
      len = v.size();
      return true;
    }
  }
  // Lead bytes E2 80 with a third byte from 80 to 8A cover the U+2000 range as a span, not as
  // table entries.
  if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xE2 &&
      static_cast<unsigned char>(rest[1]) == 0x80) {
    unsigned char t = static_cast<unsigned char>(rest[2]);
    if (t >= 0x80 && t <= 0x8A) {
      len = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_view(std::string_view s) {
  size_t len = 0;
  size_t start = 0;
  while (start < s.size() && is_space_at(s, start, len)) start += len;
  s = s.substr(start);
  // Walk back over trailing whitespace; check each possible start of a sequence.
  for (;;) {
    bool cut = false;
    // No whitespace sequence is longer than three bytes. A match must end exactly at the string's
    // end, so a space byte that belongs to a longer sequence is not cut.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      size_t pos = s.size() - back;
      if (is_space_at(s, pos, len) && pos + len == s.size()) {
        s = s.substr(0, pos);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string trim_start(std::string_view s) {
  size_t len = 0, start = 0;
  while (start < s.size() && is_space_at(s, start, len)) start += len;
  return std::string(s.substr(start));
}

std::string trim_end(std::string_view s) {
  std::string_view t = trim_view(s);
  if (t.empty()) return {};
  // trim_view returns a subview of `s`, so pointer distance gives where the kept text starts.
  // Keeping everything before that point leaves leading whitespace in place.
  size_t offset = static_cast<size_t>(t.data() - s.data());
  return std::string(s.substr(0, offset + t.size()));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  // Empty input gives no lines, and a final '\n' adds no empty line: "a\n\nb" gives ["a", "",
  // "b"], and "a\n" gives ["a"].
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string optional_notation(std::optional<int> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace vh
