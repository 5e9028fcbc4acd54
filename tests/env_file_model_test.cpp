// The env-file reader and editor against a plain model of the same reading: every file of a few
// short lines made from the characters that matter (quotes, backslash, blank, "#", operators),
// and random longer ones. The model reads each piece from its first line on as one run of
// characters up to its end, with no memory between pieces; it is slow on purpose and easy to
// check by eye.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_file.h"
#include "core/text.h"
#include "support/env_file_cases.h"

namespace vh::env_file {
namespace {

using Vars = std::map<std::string, std::string>;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool word_break(char c) { return blank(c) || std::string_view(";&|()<>").find(c) != std::string_view::npos; }

// `[blanks][export blanks]NAME=`: the name and where the value starts.
std::optional<std::pair<std::string, size_t>> head_of(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (line.compare(i, 6, "export") == 0 && i + 6 < line.size() && blank(line[i + 6])) {
    i += 6;
    while (i < line.size() && blank(line[i])) ++i;
  }
  size_t eq = line.find('=', i);
  if (eq == std::string::npos) return std::nullopt;
  std::string name = line.substr(i, eq - i);
  if (!is_name(name)) return std::nullopt;
  return std::pair{name, eq + 1};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.pop_back();
  return s;
}

struct Piece {
  size_t first = 0, end = 0;  // lines [first, end)
  bool open = false;          // a quote on it never closes: the line stands alone
  bool defines = false;
  std::string name, value;
};

struct Reading {
  std::vector<std::string> lines;
  std::vector<Piece> pieces;
  Vars vars;
};

Reading model_read(std::string_view text) {
  Reading r;
  r.lines = test::lines_of(text);
  const auto& lines = r.lines;
  const size_t n = lines.size();
  for (size_t i = 0; i < n;) {
    auto head = head_of(lines[i]);
    // The rest of the file as the shell sees it, line feeds included.
    std::string rest;
    for (size_t k = i; k < n; ++k) {
      rest += lines[k];
      if (k + 1 < n || text.ends_with('\n')) rest += '\n';
    }
    size_t pos = head ? head->second : 0;
    size_t line = i;  // the line `pos` is on
    char quote = 0;
    bool word_start = !head, comment = false, ended = false;
    std::string value;
    while (pos < rest.size()) {
      char c = rest[pos];
      if (c == '\n') {
        if (!quote) {
          ended = true;
          break;
        }
        value += c;
        ++pos;
        ++line;
      } else if (comment) {
        ++pos;
      } else if (c == '\\' && quote != '\'') {
        if (pos + 1 < rest.size() && rest[pos + 1] == '\n') {  // backslash and line feed vanish
          pos += 2;
          ++line;
          continue;
        }
        value += rest.substr(pos, 2);  // kept as written, the next character taken literally
        pos += 2;
        if (!quote) word_start = false;
      } else {
        ++pos;
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
          quote = c;
          word_start = false;
        } else if (word_break(c)) {
          word_start = true;
        } else if (c == '#' && word_start) {
          comment = true;
          continue;
        } else {
          word_start = false;
        }
        value += c;
      }
    }
    Piece p;
    p.first = i;
    if (!ended && quote) {
      p.open = true;
      p.end = i + 1;
      value = head ? lines[i].substr(head->second) : "";
    } else {
      p.end = ended ? line + 1 : n;
    }
    value = trimmed(value);
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    bool utf8 = true;
    for (size_t k = p.first; k < p.end; ++k) utf8 = utf8 && is_valid_utf8(lines[k]);
    if (head && utf8) {
      p.defines = true;
      p.name = head->first;
      p.value = value;
      r.vars[p.name] = value;
    }
    r.pieces.push_back(p);
    i = p.end;
  }
  return r;
}

std::string shown(std::string_view text) { return vh::quoted(std::string(text)); }

const std::vector<std::string> kSavedValues = {"v", "' #", "x #y", "it's"};

// Compares the reading and a save of "A" with each value, on one file. Returns a message for the
// first disagreement, or nothing.
std::optional<std::string> check(std::string_view text) {
  Reading want = model_read(text);
  auto got = definitions(text);
  Vars got_vars(got.begin(), got.end());
  if (got_vars != want.vars) return "definitions differ from the model";
  for (const char* name : {"A", "B"}) {
    auto it = want.vars.find(name);
    auto want_value = it == want.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    if (lookup(text, name) != want_value) return std::string("lookup of ") + name + " differs from the model";
  }

  // The lines a save of A keeps (and which line of the old text each is), and where the saved
  // line goes when A is defined.
  std::vector<std::string> kept;
  std::vector<size_t> kept_from;
  std::optional<size_t> first_def;
  for (const auto& p : want.pieces) {
    if (p.defines && p.name == "A") {
      if (!first_def) first_def = kept.size();
      continue;
    }
    for (size_t k = p.first; k < p.end; ++k) {
      kept.push_back(want.lines[k]);
      kept_from.push_back(k);
    }
  }
  for (const auto& v : kSavedValues) {
    std::string saved = "export A=\"" + v + "\"";
    auto edit = with_definition(text, "A", saved);
    auto with = [&] { return " (saving A=" + shown(v) + "): " + shown(edit.text); };
    Reading after = model_read(edit.text);
    auto got_after = definitions(edit.text);
    if (Vars(got_after.begin(), got_after.end()) != after.vars)
      return "definitions of the saved text differ from the model" + with();

    // Every other line byte for byte and in order, joined by line feeds, the saved line in place
    // of the first definition (an empty line may set an appended one apart). `from`: for each
    // line of the new text, its line in the old one, or nothing.
    std::optional<std::vector<std::optional<size_t>>> from;
    for (size_t at = 0; at <= kept.size() && !from; ++at) {
      if (first_def && at != *first_def) continue;
      for (bool apart : {false, true}) {
        if (apart && first_def) continue;
        std::vector<std::string> lines(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(at));
        std::vector<std::optional<size_t>> origin(kept_from.begin(),
                                                  kept_from.begin() + static_cast<std::ptrdiff_t>(at));
        if (apart) lines.emplace_back();
        lines.push_back(saved);
        origin.resize(lines.size());
        lines.insert(lines.end(), kept.begin() + static_cast<std::ptrdiff_t>(at), kept.end());
        origin.insert(origin.end(), kept_from.begin() + static_cast<std::ptrdiff_t>(at), kept_from.end());
        std::string joined;
        for (size_t k = 0; k < lines.size(); ++k) {
          // A carriage return ending a line stays one: a line feed alone would take it along.
          if (k) joined += lines[k - 1].ends_with('\r') ? "\r\n" : "\n";
          joined += lines[k];
        }
        // A final backslash keeps the line feed it takes along.
        if (joined.ends_with('\\') && text.ends_with('\n')) joined += '\n';
        if (joined == edit.text) from = std::move(origin);
      }
    }
    if (!from) return "the save did not keep the other lines" + with();

    // A save that changes the reading names the first old line whose quote never closed and now
    // closes: a piece of the new text starting on it is no longer open.
    Vars expected = want.vars;
    expected["A"] = v;
    std::vector<bool> was_open(want.lines.size());
    for (const auto& p : want.pieces) was_open[p.first] = p.open;
    size_t closes = 0;
    for (const auto& p : after.pieces) {
      auto old = (*from)[p.first];
      if (old && was_open[*old] && !p.open) {
        closes = *old + 1;
        break;
      }
    }
    if (after.vars != expected && closes == 0)
      return "the save changes the reading and no quote left open closes" + with();
    if (after.vars != expected && edit.open_quote_line != closes)
      return "the save names line " + std::to_string(edit.open_quote_line) + ", not " + std::to_string(closes) + with();
  }
  return std::nullopt;
}

// Lines of up to `most` tokens, each optionally after a head.
std::vector<std::string> line_set(const std::vector<std::string>& heads, const std::vector<std::string>& tokens,
                                  int most) {
  std::vector<std::string> bodies = {""}, last = {""};
  for (int len = 1; len <= most; ++len) {
    std::vector<std::string> next;
    for (const auto& b : last)
      for (const auto& t : tokens) next.push_back(b + t);
    bodies.insert(bodies.end(), next.begin(), next.end());
    last = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& b : bodies)
    for (const auto& h : heads) out.push_back(h + b);
  return out;
}

// Every file of up to `most` lines from `lines` (shorter files first), with and without a final
// line feed, whose first line's index is `shard` modulo `shards`. Stops at the first few
// disagreements, which are then among the smallest.
void check_all(const std::vector<std::string>& lines, size_t most, size_t shard, size_t shards) {
  int failures = 0;
  size_t files = 0;
  std::vector<size_t> idx;
  for (size_t count = 0; count <= most && failures < 3; ++count) {
    idx.assign(count, 0);
    while (failures < 3) {
      if (count == 0 ? shard == 0 : idx[0] % shards == shard) {
        std::string text;
        for (size_t k = 0; k < count; ++k) text += (k ? "\n" : "") + lines[idx[k]];
        for (bool lf : {false, true}) {
          std::string t = lf ? text + "\n" : text;
          ++files;
          if (auto bad = check(t)) {
            ADD_FAILURE() << *bad << "\nfile: " << shown(t);
            ++failures;
          }
        }
      }
      size_t k = count;
      while (k > 0 && ++idx[k - 1] == lines.size()) idx[--k] = 0;
      if (k == 0) break;
    }
  }
  testing::Test::RecordProperty("files", static_cast<int>(files));
}

constexpr size_t kShards = 8;

class ShortFiles : public testing::TestWithParam<size_t> {};

// Three lines, each a definition of A or none, then up to two of the tokens; or another key.
TEST_P(ShortFiles, ThreeLinesReadAndSavedAsTheModelSays) {
  auto lines = line_set({"", "A="}, {"'", "\"", "\\", " ", "#"}, 2);
  lines.insert(lines.end(), {"B=", "B='", "x"});
  check_all(lines, 3, GetParam(), kShards);
}

// Four lines from a smaller set: the pieces that run on over more lines.
TEST_P(ShortFiles, FourLinesReadAndSavedAsTheModelSays) {
  auto lines = line_set({"", "A="}, {"'", "\"", "\\", " #"}, 1);
  lines.insert(lines.end(), {"x \\", "A=x \\", "B='", "x;#'", "A=\"'", "\\\r", "B='\r\r"});
  check_all(lines, 4, GetParam(), kShards);
}

INSTANTIATE_TEST_SUITE_P(Shards, ShortFiles, testing::Range(size_t{0}, kShards));

// Longer files at random from a wider set of pieces: export, indents, tabs, carriage returns,
// operators, escapes and bytes that are not UTF-8.
TEST(EnvFileModel, RandomLongerFiles) {
  const std::vector<std::string> tokens = {
      "'", "\"", "\\", " ", "\t", "#", "x", ";", "&", "|", "(", ")", "<", ">", "\r", "\\\\", "\\'", "\\\"",
      "\\#", "\\ ", "=", "A=", "B=", "export A=", "  export\tB=", "C=", "é", "\xff", "it's", "# c", "A",
  };
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int failures = 0;
  for (int round = 0; round < 30000 && failures < 3; ++round) {
    std::string text;
    for (size_t k = 0, lines = 1 + pick(10); k < lines; ++k) {
      if (k) text += '\n';
      for (size_t t = 0, n = pick(5); t < n; ++t) text += tokens[pick(tokens.size())];
    }
    if (pick(2)) text += '\n';
    if (auto bad = check(text)) {
      ADD_FAILURE() << *bad << "\nfile: " << shown(text);
      ++failures;
    }
  }
}

}  // namespace
}  // namespace vh::env_file
