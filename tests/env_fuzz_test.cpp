// Random env files written from a small grammar of the shapes people put there, each read and
// saved over by our code and judged by bash: what bash accepts, every reader of ours must read as
// bash does, before a save and after it; a file with one line whose quote never closes must read
// as bash reads the lines before and after that line, plus that line's own definition; whatever
// bash says, a save either reads back exactly and leaves every other variable alone, or is refused
// (only where a quote never closes) and leaves the file as it was. The smallest file showing each
// kind of fault is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/config.h"
#include "commands/service.h"
#include "core/env_file.h"
#include "core/log.h"
#include "core/text.h"
#include "support/bash_env.h"
#include "support/env_file_cases.h"
#include "support/test_env.h"

namespace vh::config {
namespace {

using Vars = std::map<std::string, std::string>;

// Writes files whose every construct bash and our reading of values agree on: bare words, whole
// quoted values (over several lines too), comments after blanks and after `;` `&` `(` `)`,
// backslash joins that go on with the value's word or lead to a comment or an empty line, and
// `true` commands whose quoted words hold look-alike definitions. Never written: two assignments
// on one line, words after a value, quotes glued to a word, `$`, backquotes, heredocs, joins
// inside `export NAME=` and carriage returns.
class EnvGrammar {
 public:
  explicit EnvGrammar(unsigned seed) : rng_(seed) {}

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < size_t(percent); }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }

  // Names are few, so that files define a name again and the saved key is often there.
  const std::string& name() { return one_of(names()); }
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> n = {"A", "B", "K", "NOTE", "x_1"};
    return n;
  }

  std::string blanks() { return one_of<std::string>({" ", "\t", "  ", " \t "}); }

  // Comment text: words, quotes and backslashes, which open nothing there.
  std::string comment() {
    std::string text = "#";
    for (size_t i = 0, n = pick(4); i < n; ++i)
      text += one_of<std::string>({" ", "don't", "it's", " \"x", "\\", "K=1", "rotate", "'", "\"", "#", "é"});
    return text;
  }

  // A word of bare characters, `#` anywhere but first when `hash_first` is false.
  std::string bare(size_t max, bool hash_first) {
    static const std::string chars = "ab9XZ-_.:/#";
    std::string w;
    for (size_t i = 0, n = pick(max + 1); i < n; ++i) {
      char c = chars[pick(chars.size())];
      if (c == '#' && w.empty() && !hash_first) c = 'q';
      w += c;
    }
    return w;
  }

  // Inside single quotes: blanks, "#", double quotes, backslashes, line feeds, definitions.
  std::string single_quoted() {
    std::string text = "'";
    for (size_t i = 0, n = pick(5); i < n; ++i)
      text += one_of<std::string>({"ab", " ", "#", " #c", "\"", "\\", "\n", "\nK=x\n", "A=1", "中文", "\t"});
    return text + "'";
  }

  // Inside double quotes: blanks, "#", apostrophes, line feeds, definitions.
  std::string double_quoted() {
    std::string text = "\"";
    for (size_t i = 0, n = pick(5); i < n; ++i)
      text += one_of<std::string>({"ab", " ", "#", " #c", "'", "it's", "\n", "\nK=x\n", "B='1'", "é", "\t"});
    return text + "\"";
  }

  // The end of a line that holds a complete word: blanks, a comment, or a blank and a join to
  // an empty line, a comment line or another such join.
  std::string tail(int depth = 0) {
    switch (pick(depth > 1 ? 3 : 5)) {
      case 0: return "";
      case 1: return blanks();
      case 2: return blanks() + comment();
      case 3: return blanks() + "\\\n" + (chance(50) ? "" : (chance(30) ? blanks() : "") + comment());
      default: return blanks() + "\\\n" + tail(depth + 1);
    }
  }

  // After a bare word: its tail, or a join that goes on with the same word.
  std::string bare_tail(int depth = 0) {
    if (depth < 3 && chance(25)) return "\\\n" + bare(4, true) + bare_tail(depth + 1);
    return tail();
  }

  std::string definition() {
    std::string line = chance(25) ? blanks() : "";
    if (chance(50)) line += "export" + blanks();
    line += name() + "=";
    switch (pick(3)) {
      case 0: return line + bare(6, true) + bare_tail();
      case 1: return line + single_quoted() + tail();
      default: return line + double_quoted() + tail();
    }
  }

  std::string command_word() {
    switch (pick(4)) {
      case 0: return single_quoted();
      case 1: return double_quoted();
      case 2: return "K=" + bare(3, true);
      default: {
        std::string w = bare(4, false);
        if (w.empty()) w = "w";
        if (chance(20)) w += "\\\n" + bare(3, true);  // a join inside the word
        return w;
      }
    }
  }

  std::string command() {
    std::string line = chance(20) ? blanks() : "";
    bool paren = chance(3);
    line += paren ? "(true" : "true";
    for (size_t i = 0, n = pick(4); i < n; ++i) line += (chance(20) ? " \\\n" : blanks()) + command_word();
    if (paren) line += ")";
    // (Subshells, pipes and background jobs are few: bash takes milliseconds to start each.)
    switch (pick(30)) {
      case 0:
      case 1:
      case 2: return line + (paren ? "" : ";") + comment();  // a comment right after `)` or `;`
      case 3: return line + ";" + blanks() + comment();
      case 4: return line + (paren ? comment() : "&" + comment());
      case 5: return line + "|true" + tail();
      default: return line + tail();
    }
  }

  // A line whose quote never closes on it: bash refuses the file unless a later quote closes it.
  std::string broken() {
    return one_of<std::string>(
        {"export NOTE=\"remember", "NAME=O'Brien", "'", "\"", "true \"x", "K='open", "  export A=\"abc # d", "\"'"});
  }

  // A file of up to `max_items` lines of the grammar; `broken_at` gets the 1-based line number
  // of each line inserted with a quote that never closes on it.
  std::string file(size_t max_items, std::vector<size_t>& broken_at) {
    std::vector<std::string> items;
    for (size_t i = 0, n = pick(max_items + 1); i < n; ++i) {
      switch (pick(10)) {
        case 0: items.push_back(chance(50) ? "" : blanks()); break;
        case 1: items.push_back((chance(30) ? blanks() : "") + comment()); break;
        case 2:
        case 3: items.push_back(command()); break;
        default: items.push_back(definition()); break;
      }
    }
    if (chance(15)) {
      for (size_t i = 0, n = 1 + (chance(25) ? 1 : 0); i < n; ++i)
        items.insert(items.begin() + pick(items.size() + 1), "\x01" + broken());
    }
    std::string text;
    size_t line = 1;
    for (size_t i = 0; i < items.size(); ++i) {
      std::string item = items[i];
      if (item.starts_with('\x01')) {
        item.erase(0, 1);
        broken_at.push_back(line);
      }
      text += item;
      line += std::count(item.begin(), item.end(), '\n');
      // Lines end in a line feed, except at times the last one (not after a backslash: one that
      // ends the file escapes nothing when bash sources it); a join with its line feed may end it.
      if (i + 1 < items.size() || chance(70) || item.ends_with('\\')) {
        text += '\n';
        ++line;
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

std::string env_path(const test::TempHome& home) { return home.file(".veltrane/env"); }

// The variables of the env file as the gateway's loader reads them; get_env_value must give the
// same for every name the grammar uses.
Vars our_reading(std::vector<std::string>& problems) {
  auto loaded = service::load_user_env();
  Vars vars(loaded.begin(), loaded.end());
  for (const auto& name : EnvGrammar::names()) {
    auto got = get_env_value(name);
    auto it = vars.find(name);
    Value want = it == vars.end() ? Value(nullptr) : Value(it->second);
    if (!got || *got != want)
      problems.push_back("get_env_value(" + name + ") differs from load_user_env: " +
                         (it == vars.end() ? "(none)" : vh::quoted(it->second)));
  }
  return vars;
}

std::string show(const Vars& vars) {
  std::string out = "{";
  for (const auto& [k, v] : vars) out += " " + k + "=" + vh::quoted(v);
  return out + " }";
}

Vars without(Vars vars, const std::string& key) {
  vars.erase(key);
  return vars;
}

// What a line with a quote that never closes defines: the rest of its line as it stands.
std::optional<std::pair<std::string, std::string>> own_definition(const std::string& line) {
  static const std::map<std::string, std::pair<std::string, std::string>> defined = {
      {"export NOTE=\"remember", {"NOTE", "\"remember"}},
      {"NAME=O'Brien", {"NAME", "O'Brien"}},
      {"K='open", {"K", "'open"}},
      {"  export A=\"abc # d", {"A", "\"abc # d"}}};
  auto it = defined.find(line);
  if (it == defined.end()) return std::nullopt;
  return it->second;
}

std::string joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t k = from; k < to; ++k) text += lines[k] + "\n";
  return text;
}

struct Round {
  std::string file, key, value, before_copy, after_copy;
  std::vector<size_t> broken_at;
  // With one open line: where bash's readings of the lines before it, of the lines after it and
  // of the open line with each count of lines after it start among all readings.
  size_t around_at = 0;
  Vars ours_before, ours_after;
  bool saved = false;
  std::string error;
  std::optional<size_t> refused_line;  // the line a refusal names
  std::vector<std::string> problems;
};

// A failure message starts with this, naming the key, and names the line of the quote (a line
// that holds one): that line, or nothing.
std::optional<size_t> refused_as_unreadable(const Round& r) {
  const std::string head = "保存环境变量失败: 环境变量 " + r.key + " 保存后将无法被正确读取";
  if (!r.error.starts_with(head)) return std::nullopt;
  const std::string before = "环境文件第 ", after = " 行的引号没有闭合";
  size_t at = r.error.find(before);
  if (at == std::string::npos) return std::nullopt;
  at += before.size();
  size_t end = r.error.find(after, at);
  if (end == std::string::npos || end == at) return std::nullopt;
  size_t line = 0;
  for (size_t k = at; k < end; ++k) {
    if (r.error[k] < '0' || r.error[k] > '9') return std::nullopt;
    line = line * 10 + size_t(r.error[k] - '0');
  }
  // The line it names holds a quote.
  auto lines = env_file::split_lines(r.file);
  if (line < 1 || line > lines.size() || lines[line - 1].find_first_of("'\"") == std::string::npos) return std::nullopt;
  return line;
}

// Values the editor accepts, with the characters that matter to a shell reading them back.
const std::vector<std::string>& values() {
  static const std::vector<std::string> v = {"sk-new", "it's", "a#b", " #x", "sk-new #2", "' #", "", "  padded ",
                                             "中文 é", "'", "'abc'", "#", "export K=x", "\ttab", "x;#y"};
  return v;
}

TEST(EnvFile, RandomFilesJudgedByBash) {
  constexpr int kRounds = 1500;
  // Thousands of reads and saves: their log lines would bury the report.
  auto& log = logger("veltrane_helper::commands::config");
  struct Quiet {
    spdlog::logger& log;
    spdlog::level::level_enum was;
    ~Quiet() { log.set_level(was); }
  } quiet{log, log.level()};
  log.set_level(spdlog::level::warn);
  EnvGrammar grammar(20261214);
  test::TempDir scratch;
  test::TempHome home;
  std::vector<Round> rounds(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    Round& r = rounds[i];
    // Small files first: the first faults found are the easiest to read.
    r.file = grammar.file(1 + size_t(i) * 8 / kRounds, r.broken_at);
    r.key = grammar.name();
    r.value = grammar.one_of(values());
    test::write_file(env_path(home), r.file);
    r.ours_before = our_reading(r.problems);
    r.before_copy = scratch.path() + "/" + std::to_string(i) + "-before";
    std::filesystem::copy_file(env_path(home), r.before_copy);

    auto saved = save_env_value(r.key, r.value);
    r.saved = saved.has_value();
    if (!r.saved) {
      r.error = saved.error();
      r.refused_line = refused_as_unreadable(r);
      if (!r.refused_line) r.problems.push_back("refused with another text: " + r.error);
      if (test::read_file(env_path(home)) != r.file) r.problems.push_back("refused, yet the file changed");
      continue;
    }
    r.ours_after = our_reading(r.problems);
    auto it = r.ours_after.find(r.key);
    if (it == r.ours_after.end() || it->second != r.value)
      r.problems.push_back("saved, yet the key reads as " + (it == r.ours_after.end() ? "nothing" : vh::quoted(it->second)));
    if (without(r.ours_after, r.key) != without(r.ours_before, r.key))
      r.problems.push_back("the save changed other variables: " + show(r.ours_before) + " became " + show(r.ours_after));
    r.after_copy = scratch.path() + "/" + std::to_string(i) + "-after";
    std::filesystem::copy_file(env_path(home), r.after_copy);
  }

  // One bash for every file, before and after the save.
  std::vector<std::string> paths;
  for (const auto& r : rounds) {
    paths.push_back(r.before_copy);
    if (r.saved) paths.push_back(r.after_copy);
  }
  // A file with one line whose quote never closes reads as the lines before it, that line's own
  // definition and the lines after it, each part as bash reads it; the quote never closes when
  // bash accepts none of the open line with the lines after it up to one of them.
  for (size_t i = 0; i < rounds.size(); ++i) {
    Round& r = rounds[i];
    if (r.broken_at.size() != 1) continue;
    auto lines = test::lines_of(r.file);
    size_t open = r.broken_at[0] - 1;
    r.around_at = paths.size();
    auto add = [&](const std::string& text) {
      paths.push_back(scratch.path() + "/" + std::to_string(i) + "-part" + std::to_string(paths.size()));
      test::write_file(paths.back(), text);
    };
    add(joined(lines, 0, open));
    add(joined(lines, open + 1, lines.size()));
    for (size_t end = open + 1; end <= lines.size(); ++end) add(joined(lines, open, end));
  }
  auto bash = test::bash_read(paths);
  size_t at = 0;
  for (auto& r : rounds) {
    const auto& before = bash[at++];  // the readings around open quotes come after all of these
    const test::BashReading* after = r.saved ? &bash[at++] : nullptr;
    // The grammar writes nothing bash refuses but the lines with a quote left open. When a later
    // quote closes one of them, the words it joins are none of the grammar's: bash is no judge
    // of such a file either.
    if (r.broken_at.size() == 1) {
      auto lines = test::lines_of(r.file);
      size_t open = r.broken_at[0] - 1;
      const auto& head = bash[r.around_at];
      const auto& rest = bash[r.around_at + 1];
      if (!head.valid || !rest.valid) {
        r.problems.push_back("bash refuses the lines around the open quote (grammar)");
        continue;
      }
      bool closes = false;
      for (size_t k = 0; open + 1 + k <= lines.size(); ++k) closes = closes || bash[r.around_at + 2 + k].valid;
      if (closes) continue;
      if (r.refused_line && *r.refused_line != r.broken_at[0])
        r.problems.push_back("the refusal names line " + std::to_string(*r.refused_line) + ", not the open quote's");
      Vars want = head.vars;
      if (auto own = own_definition(lines[open])) want[own->first] = own->second;
      for (const auto& [k, v] : rest.vars) want[k] = v;
      if (r.ours_before != want)
        r.problems.push_back("readers differ from bash around a quote that never closes: ours " + show(r.ours_before) +
                             ", bash " + show(want));
      continue;
    }
    if (!r.broken_at.empty()) continue;
    if (!before.valid) {
      r.problems.push_back("bash refuses a file without an open quote (grammar)");
      continue;
    }
    if (r.ours_before != before.vars)
      r.problems.push_back("readers differ from bash: ours " + show(r.ours_before) + ", bash " + show(before.vars));
    if (!after) {
      r.problems.push_back("the save was refused though bash reads the file: " + r.error);
      continue;
    }
    if (!after->valid) {
      r.problems.push_back("bash refuses the saved file");
      continue;
    }
    auto it = after->vars.find(r.key);
    if (it == after->vars.end() || it->second != r.value)
      r.problems.push_back("bash reads the saved key as " + (it == after->vars.end() ? "nothing" : vh::quoted(it->second)));
    if (without(after->vars, r.key) != without(before.vars, r.key))
      r.problems.push_back("for bash the save changed other variables: " + show(before.vars) + " became " +
                           show(after->vars));
    if (r.ours_after != after->vars)
      r.problems.push_back("readers differ from bash after the save: ours " + show(r.ours_after) + ", bash " +
                           show(after->vars));
  }

  // Each kind of fault once, shown with the smallest file that has it.
  struct Worst {
    const Round* round = nullptr;
    std::string detail;
    size_t count = 0;
  };
  std::map<std::string, Worst> kinds;
  for (const auto& r : rounds) {
    for (const auto& p : r.problems) {
      std::string kind = p.substr(0, p.find(':'));
      auto& w = kinds[kind];
      ++w.count;
      if (!w.round || r.file.size() < w.round->file.size()) {
        w.round = &r;
        w.detail = p;
      }
    }
  }
  for (const auto& [kind, w] : kinds) {
    const Round& r = *w.round;
    ADD_FAILURE() << kind << " (" << w.count << " files), smallest: save " << r.key << "=" << vh::quoted(r.value)
                  << "\n" << w.detail << "\nfile " << vh::quoted(r.file) << ":\n" << r.file << "\n-- end of file";
  }
}

}  // namespace
}  // namespace vh::config
