// veltrane.json: the strict reader, the writer of the agent's file format, the ensure-object
// rule and the two commands that expose the whole document.
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/config_internal.h"
#include "core/fs.h"
#include "core/text.h"
#include "utils/sandbox.h"

namespace vh::config {

namespace detail {

// Names a JSON value the way the argument readers' errors do. invalid_type(true, "a string") gives
// "invalid type: boolean `true`, expected a string".
std::string unexpected_text(const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: return "null";
    case t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case t::number_float: {
      // Written as the document writer writes it (1e20, 0.5, 128000.0).
      auto text = serialize_document(v);
      return fmt::format("floating point `{}`", text ? *text : std::string("NaN"));
    }
    case t::string: return "string " + vh::quoted(v.get_ref<const std::string&>());
    case t::array: return "sequence";
    case t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

// Follows keys without creating anything. It returns null when a step is not an object or lacks
// the key, and returns the document itself for an empty key list.
const Document* find_path(const Document& doc, std::initializer_list<std::string_view> keys) {
  const Document* cur = &doc;
  for (auto key : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

Document* find_path(Document& doc, std::initializer_list<std::string_view> keys) {
  // The const_cast removes only the const added for the call, since `doc` itself is mutable.
  return const_cast<Document*>(find_path(static_cast<const Document&>(doc), keys));
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Backs off over continuation bytes so a character is never cut. Prefix 2 of "a中" (4 bytes): end=2
// is a continuation byte, so end=1 and "a" is returned.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  while (end > 0 && is_continuation(s[end])) --end;
  return s.substr(0, end);
}

// Moves the start forward past continuation bytes. Suffix 2 of "中a": start=2 is a continuation
// byte, so start=3 and "a" is returned.
std::string_view utf8_suffix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(s[start])) ++start;
  return s.substr(start);
}

}  // namespace detail

using detail::log;

// ---- reader --------------------------------------------------------------------------------

namespace {

// Containers may nest 127 deep: the 128th is refused, by the reader and by the writer alike,
// so nothing is written that cannot be read back.
constexpr int kMaxDepth = 128;

// Recursive descent over a borrowed view. i_ is the read position, depth_ counts down the nesting
// still allowed, and error_ keeps the first failure's message. Each Parser is used for one parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Document> parse() {
    Document value;
    if (!parse_value(value)) return fail(error_);
    skip_ws();
    if (i_ < s_.size()) {
      peek_error("trailing characters");
      return fail(error_);
    }
    return value;
  }

 private:
  // Line and column of the byte before index `k` (columns count bytes, starting at 1).
  bool error_at(std::string_view msg, size_t k) {
    size_t line = 1, col = 0;
    for (size_t j = 0; j < k && j < s_.size(); ++j) {
      if (s_[j] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    error_ = fmt::format("{} at line {} column {}", msg, line, col);
    return false;
  }
  // At the byte about to be read (or the end of the text).
  bool peek_error(std::string_view msg) { return error_at(msg, std::min(i_ + 1, s_.size())); }
  // At the byte just consumed.
  bool error(std::string_view msg) { return error_at(msg, i_); }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // Only the four JSON whitespace bytes are skipped. A form feed or byte-order mark is taken as a
  // value and fails.
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // The first byte chooses the form. A leading '+' or '.', or any other byte, is "expected value".
  bool parse_value(Document& out) {
    skip_ws();
    if (eof()) return peek_error("EOF while parsing a value");
    switch (peek()) {
      case 'n': return parse_ident("null", out, Document(nullptr));
      case 't': return parse_ident("true", out, Document(true));
      case 'f': return parse_ident("false", out, Document(false));
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(out);
      case '"': {
        ++i_;
        std::string str;
        if (!parse_string(str)) return false;
        out = std::move(str);
        return true;
      }
      case '[': return parse_array(out);
      case '{': return parse_object(out);
      default: return peek_error("expected value");
    }
  }

  // The first byte was already matched by the switch. "nul" at the end fails as EOF, "nulx" as
  // "expected ident".
  bool parse_ident(std::string_view word, Document& out, Document value) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (eof()) return error("EOF while parsing a value");
      char c = s_[i_++];
      if (c != word[k]) return error("expected ident");
    }
    out = std::move(value);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // First checks the JSON number grammar while moving i_, then converts the token as an integer
  // when it can and as a double otherwise.
  bool parse_number(Document& out) {
    size_t start = i_;
    bool negative = peek() == '-';
    if (negative) {
      ++i_;
      if (eof()) return error("EOF while parsing a value");
      char c = s_[i_++];
      if (!is_digit(c)) return error("invalid number");
      // Steps back onto the first digit so the zero test below sees it.
      --i_;
    }
    // A zero cannot be followed by digits: "012" is refused, "0.5" and "0" are fine.
    if (s_[i_] == '0') {
      ++i_;
      if (!eof() && is_digit(peek())) return peek_error("invalid number");
    } else {
      while (!eof() && is_digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      size_t digits = i_;
      while (!eof() && is_digit(peek())) ++i_;
      // "1." needs at least one fraction digit.
      if (i_ == digits) return peek_error(eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return error("EOF while parsing a value");
      // i_ moves past the bad byte so the column points at it, e.g. the x of "1ex".
      if (!is_digit(peek())) {
        ++i_;
        return error("invalid number");
      }
      while (!eof() && is_digit(peek())) ++i_;
    }
    std::string token(s_.substr(start, i_ - start));
    // Integers that overflow fall through to the double path. 18446744073709551616 becomes
    // 1.8446744073709552e19, and a negative below the int64 range is read the same way.
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        // -0 has no fraction and fits: it is the integer 0.
        if (ec == std::errc() && p == token.data() + token.size()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && p == token.data() + token.size()) {
          out = v;
          return true;
        }
      }
    }
    // The C locale: a desktop session's LC_NUMERIC may use a decimal comma.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    double d = ::strtod_l(token.c_str(), nullptr, c_locale);
    // Only an infinite result is refused, e.g. 1e400.
    if (std::isinf(d)) return error("number out of range");
    out = d;
    return true;
  }

  int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // With fewer than four bytes left it jumps to the end and reports EOF rather than an invalid
  // escape.
  bool decode_hex(unsigned& out) {
    out = 0;
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_++]);
      if (h < 0) return error("invalid escape");
      out = (out << 4) | static_cast<unsigned>(h);
    }
    return true;
  }

  // Standard UTF-8 in one to four bytes. 0xE9 gives C3 A9.
  static void push_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parse_unicode_escape(std::string& out) {
    unsigned n = 0;
    if (!decode_hex(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    if (eof()) return error("EOF while parsing a string");
    if (s_[i_++] != '\\') return error("unexpected end of hex escape");
    if (eof()) return error("EOF while parsing a string");
    if (s_[i_++] != 'u') return error("unexpected end of hex escape");
    unsigned n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // After the opening quote. The text is known to be valid UTF-8.
  bool parse_string(std::string& out) {
    for (;;) {
      if (eof()) return error("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (eof()) return error("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (!parse_unicode_escape(out)) return false;
            break;
          default: return error("invalid escape");
        }
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        out += c;
      }
    }
  }

  // depth_ starts at 128. The 128th container nested inside another reaches 0 and is refused.
  bool enter() {
    if (--depth_ == 0) return peek_error("recursion limit exceeded");
    return true;
  }

  // ']' is accepted at once only for an empty array. After an element a ',' is required, and
  // "[1,]" is a trailing comma.
  bool parse_array(Document& out) {
    if (!enter()) return false;
    ++i_;
    out = Document::array();
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return peek_error("EOF while parsing a list");
      if (peek() == ']') {
        if (!first) break;
        break;
      }
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return peek_error("EOF while parsing a value");
        if (peek() == ']') return peek_error("trailing comma");
      }
      first = false;
      Document element;
      if (!parse_value(element)) return false;
      out.push_back(std::move(element));
    }
    // Consumes the bracket and gives the nesting level back. On failure depth_ stays low, but
    // parsing stops anyway.
    ++i_;
    ++depth_;
    return true;
  }

  // Same scheme as parse_array. Each member needs a string key, a ':' and a value.
  bool parse_object(Document& out) {
    if (!enter()) return false;
    ++i_;
    out = Document::object();
    bool first = true;
    for (;;) {
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++i_;
        skip_ws();
        if (eof()) return peek_error("EOF while parsing a value");
        if (peek() == '}') return peek_error("trailing comma");
      }
      first = false;
      if (peek() != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      Document value;
      if (!parse_value(value)) return false;
      // {"a":1,"a":2} keeps a=2.
      out[key] = std::move(value);  // a repeated key keeps its last value
    }
    ++i_;
    ++depth_;
    return true;
  }

  // A view only: the text passed in must outlive the Parser.
  std::string_view s_;
  size_t i_ = 0;
  int depth_ = kMaxDepth;
  std::string error_;
};

// ---- writer --------------------------------------------------------------------------------

// Shortest text that reads back to the same double, always with a fraction or an exponent.
void write_double(std::string& out, double d) {
  // NaN and infinities are written as null and read back as null, not as numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  char buf[64];
  // The shortest scientific text that reads back exactly, e.g. "1e+03" for 1000 or "1.2345e+02"
  // for 123.45.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // The exponent after 'e', so "1e+03" gives 3.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;       // position of the decimal point after the first digit
  int k = kk - length;      // value = digits * 10^k
  // Whole numbers up to 16 digits. For 1000: digits "1", kk=4, k=3 gives "1" + "000" + ".0" =
  // "1000.0". Zero gives "0.0", and negative zero gives "-0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

// Pretty-prints with two spaces per level and writes members in the document's own key order. The
// first failure, from depth or a binary value, stops the whole write.
Result<void> write_value(std::string& out, const Document& v, int indent) {
  using t = Document::value_t;
  // A container at `indent` is the (indent + 1)th level of nesting.
  if (v.is_structured() && indent + 1 >= kMaxDepth) return fail("recursion limit exceeded");
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case t::null: out += "null"; return {};
    case t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case t::number_integer: out += fmt::format("{}", v.get<int64_t>()); return {};
    case t::number_unsigned: out += fmt::format("{}", v.get<uint64_t>()); return {};
    case t::number_float: write_double(out, v.get<double>()); return {};
    case t::string: write_string(out, v.get_ref<const std::string&>()); return {};
    case t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        if (auto r = write_value(out, element, indent + 1); !r) return r;
      }
      newline(indent);
      out += ']';
      return {};
    }
    case t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_string(out, it.key());
        out += ": ";
        if (auto r = write_value(out, it.value(), indent + 1); !r) return r;
      }
      newline(indent);
      out += '}';
      return {};
    }
    default: return fail("binary values cannot be written as JSON");
  }
}

// A case-insensitive substring match, so "apiKey", "botToken" and "monkey" all count.
bool is_secret_key(std::string_view key) {
  std::string lower = vh::to_lower_ascii(key);
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "credential",
                                "cookie", "authorization"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Masks every string and number under a secret key, however deep. Booleans, nulls and the
// container shape remain.
void redact_all(Document& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) redact_all(child);
  } else if (v.is_string() || v.is_number()) {
    v = "***";
  }
}

// An address's query may carry a key ("…/v1?key=…"): only its path is shown.
void mask_url_query(Document& v) {
  const std::string& text = v.get_ref<const std::string&>();
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return;
  size_t query = text.find('?', scheme + 3);
  if (query == std::string::npos) return;
  v = text.substr(0, query + 1) + "***";
}

// Strings outside secret keys keep their text apart from an address query.
void redact(Document& v) {
  if (v.is_string()) {
    mask_url_query(v);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_secret_key(it.key()))
        redact_all(it.value());
      else
        redact(it.value());
    }
  } else if (v.is_array()) {
    for (auto& child : v) redact(child);
  }
}

// One mutex for the whole process, passed to lock_for_edit together with the lock file beside
// veltrane.json.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<Document> parse_document(std::string_view text) { return Parser(text).parse(); }

Result<std::string> serialize_document(const Document& doc) {
  std::string out;
  if (auto r = write_value(out, doc, 0); !r) return fail(r.error());
  return out;
}

// Works on a copy so the caller's document is untouched. A document too deep to write gives the
// placeholder.
std::string redacted_for_log(const Document& doc) {
  Document copy = doc;
  redact(copy);
  auto text = serialize_document(copy);
  return text ? *text : std::string("<无法序列化>");
}

// Null and binary values both become null.
Value to_value(const Document& doc) {
  using t = Document::value_t;
  switch (doc.type()) {
    case t::object: {
      // The document's keys are unique already: appending keeps the conversion linear, where
      // Value's operator[] searches every member before it inserts one.
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      members.reserve(doc.size());
      for (auto it = doc.begin(); it != doc.end(); ++it)
        members.Container::emplace_back(it.key(), to_value(it.value()));
      return out;
    }
    case t::array: {
      Value out = Value::array();
      for (const auto& element : doc) out.push_back(to_value(element));
      return out;
    }
    case t::boolean: return doc.get<bool>();
    case t::number_integer: return doc.get<int64_t>();
    case t::number_unsigned: return doc.get<uint64_t>();
    case t::number_float: return doc.get<double>();
    case t::string: return doc.get<std::string>();
    default: return nullptr;
  }
}

// stat first so an absent file can be told apart from other failures. Then it reads, checks UTF-8
// and parses, each failure with its own message.
Result<Document> read_agent_config() {
  std::string path = sandbox::get_config_file_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // Only an absent file (or an absent directory on the way) is an empty document.
    if (err == ENOENT || err == ENOTDIR) return Document::object();
    return fail(fmt::format("读取配置文件失败: {}", os_error_text(err)));
  }
  auto bytes = vh::read_file(path);
  if (!bytes) return fail(fmt::format("读取配置文件失败: {}", bytes.error()));
  // Needed because parse_string copies raw bytes unchecked.
  if (!vh::is_valid_utf8(*bytes))
    return fail("读取配置文件失败: stream did not contain valid UTF-8");
  auto doc = parse_document(*bytes);
  if (!doc) return fail(fmt::format("解析配置文件失败: {}", doc.error()));
  return std::move(*doc);
}

Result<void> write_file_with_parents(const std::string& path, const std::string& bytes, mode_t new_mode) {
  size_t slash = path.rfind('/');
  // slash > 0 skips "/name", whose parent is the root. A bare file name has no parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = vh::create_dir_all(path.substr(0, slash), 0700); !r) return r;
  }
  // Both files hold secrets: a mode left wider by someone else is tightened on every write.
  return vh::write_file_atomic(path, bytes, new_mode, vh::ExistingMode::replace);
}

Result<void> write_agent_config(const Document& doc) {
  auto text = serialize_document(doc);
  if (!text) return fail(fmt::format("序列化配置失败: {}", text.error()));
  auto r = write_file_with_parents(sandbox::get_config_file_path(), *text, 0600);
  if (!r) return fail(fmt::format("写入配置文件失败: {}", r.error()));
  return {};
}

// The lock lasts as long as the returned EditLock. Callers keep it alive across their read and
// write.
Result<EditLock> lock_agent_config() {
  auto lock = lock_for_edit(config_mutex(), lock_file_path_for(sandbox::get_config_file_path()));
  if (!lock) return fail(fmt::format("锁定配置文件失败: {}", lock.error()));
  return lock;
}

// The lock is held through read, change and write. An error from `change` aborts without writing.
Result<void> edit_agent_config(const std::function<Result<bool>(Document&)>& change) {
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  auto changed = change(*doc);
  if (!changed) return fail(changed.error());
  if (!*changed) return {};
  return write_agent_config(*doc);
}

// Two passes: the first only checks, the second creates. A refusal therefore leaves `doc` exactly
// as it was.
Result<Document*> ensure_object_path(Document& doc, std::initializer_list<std::string_view> keys) {
  // Check the whole path first so a refused edit changes nothing.
  std::string where = "根节点";
  // For {"gateway": 5} and keys gateway, auth: the root is an object, gateway is found and where
  // becomes "gateway". 5 is not an object, so the result is "gateway 不是对象".
  const Document* probe = &doc;
  bool complete = true;
  for (auto key : keys) {
    if (probe->is_null()) {
      complete = false;
      break;
    }
    if (!probe->is_object())
      return fail(fmt::format("配置文件中的 {} 不是对象，无法修改配置", where));
    auto it = probe->find(key);
    where = where == "根节点" ? std::string(key) : where + "." + std::string(key);
    if (it == probe->end()) {
      complete = false;
      break;
    }
    probe = &*it;
  }
  // A complete path must also end on an object or null. {"channels": []} with key channels is
  // refused.
  if (complete && !probe->is_null() && !probe->is_object())
    return fail(fmt::format("配置文件中的 {} 不是对象，无法修改配置", where));

  // Creates missing members and turns nulls into empty objects. The first pass proved that every
  // other value on the way is an object.
  Document* cur = &doc;
  for (auto key : keys) {
    if (cur->is_null()) *cur = Document::object();
    auto it = cur->find(key);
    if (it == cur->end()) it = cur->emplace(std::string(key), Document::object()).first;
    cur = &*it;
  }
  if (cur->is_null()) *cur = Document::object();
  return cur;
}

// ---- commands ------------------------------------------------------------------------------

CommandResult get_config() {
  // Converts the document in its sorted key order, or returns {} when the file is absent.
  log().info("[获取配置] 读取 veltrane.json 配置...");
  auto doc = read_agent_config();
  if (!doc) {
    log().error("[获取配置] ✗ 配置读取失败: {}", doc.error());
    return fail(doc.error());
  }
  log().info("[获取配置] ✓ 配置读取成功");
  return to_value(*doc);
}

// Replaces the whole file with the sent value. Nothing is merged with what was there.
CommandResult save_config(const nlohmann::json& config) {
  log().info("[保存配置] 保存 veltrane.json 配置...");
  // The redacted copy of a large document is made only when debug lines are written.
  if (log().should_log(spdlog::level::debug))
    log().debug("[保存配置] 配置内容: {}", redacted_for_log(config));
  auto lock = lock_agent_config();
  // The write happens under the lock. A lock failure goes through the same error path as a write
  // failure.
  auto r = lock ? write_agent_config(config) : Result<void>(fail(lock.error()));
  if (!r) {
    log().error("[保存配置] ✗ 配置保存失败: {}", r.error());
    return fail(r.error());
  }
  log().info("[保存配置] ✓ 配置保存成功");
  return Value("配置已保存");
}

}  // namespace vh::config
