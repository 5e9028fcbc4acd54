// The environment file: writer and reader tables, refused input, secrets kept out of the log.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <utility>
#include <thread>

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

std::string env_path(const test::TempHome& home) { return home.file(".veltrane/env"); }

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nothing: no file
  std::string key, value;
  std::string after;
};

class EnvWriter : public testing::TestWithParam<WriteCase> {};

TEST_P(EnvWriter, InsertsOrReplaces) {
  test::TempHome home;
  const auto& c = GetParam();
  if (c.before) test::write_file(env_path(home), *c.before);
  auto r = save_env_value(c.key, c.value);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "环境变量已保存");
  EXPECT_EQ(test::read_file(env_path(home)), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EnvWriter,
    testing::Values(
        WriteCase{"no_file", std::nullopt, "A", "1", "export A=\"1\""},
        WriteCase{"replace_in_place", "x=1\nexport A=\"1\"\n", "A", "2", "x=1\nexport A=\"2\""},
        WriteCase{"append", "export A=\"1\"", "B", "2", "export A=\"1\"\nexport B=\"2\""},
        WriteCase{"crlf_becomes_lf", "# c\r\nexport A=\"1\"\r\n\r\n", "B", "2", "# c\nexport A=\"1\"\n\nexport B=\"2\""},
        WriteCase{"prefix_does_not_collide", "export AB=\"1\"", "A", "2", "export AB=\"1\"\nexport A=\"2\""},
        WriteCase{"later_definitions_removed", "export A=\"1\"\nx=1\nA=3", "A", "2", "export A=\"2\"\nx=1"},
        WriteCase{"indented_line_replaced", "  export A=\"1\"", "A", "2", "export A=\"2\""},
        WriteCase{"invalid_utf8_lines_carried", "X=\xFF\xFE\nexport A=\"1\"", "A", "é", "X=\xFF\xFE\nexport A=\"é\""},
        WriteCase{"empty_file", "", "A", "", "export A=\"\""},
        // A value over several lines is one definition: replaced or removed whole, and lines
        // inside another value are never taken for definitions.
        WriteCase{"multi_line_value_replaced_whole",
                  "x=1\nexport A=\"-----BEGIN-----\nbody\n-----END-----\" # pem\ny=2\n", "A", "2",
                  "x=1\nexport A=\"2\"\ny=2"},
        WriteCase{"later_multi_line_definition_removed", "A=1\nA='a\nb'\nz=3", "A", "2", "export A=\"2\"\nz=3"},
        WriteCase{"definition_inside_other_value_kept", "P=\"\nA=1\n\"\nA=0", "A", "2",
                  "P=\"\nA=1\n\"\nexport A=\"2\""},
        // A quote that never closes takes only its own line: a save of that key mends the file,
        // a save of another key keeps it as it is.
        WriteCase{"unclosed_quote_of_the_key_mended", "export A='x\ny=2", "A", "2", "export A=\"2\"\ny=2"},
        WriteCase{"unclosed_quote_of_another_key_kept", "O=\"x\ny=2", "A", "2", "O=\"x\ny=2\nexport A=\"2\""},
        // A backslash ending the file keeps joining nothing: the saved line is set apart from
        // it, and a line feed after it stays.
        WriteCase{"appended_after_a_final_backslash", "x=a\\\n", "A", "2", "x=a\\\n\nexport A=\"2\""},
        WriteCase{"line_feed_after_a_final_backslash_kept", "A=1\nx=a\\\n", "A", "2", "export A=\"2\"\nx=a\\\n"},
        // Without a line feed after it the backslash stays a character, which a line feed would
        // take away: the saved line goes before that last line.
        WriteCase{"appended_before_a_final_backslash_without_line_feed", "y=1\nx=a\\", "A", "2",
                  "y=1\nexport A=\"2\"\nx=a\\"},
        // A carriage return ending a line (one before a line feed belongs to the line break) stays:
        // after a backslash it keeps the line from joining the next.
        WriteCase{"carriage_return_ending_a_line_kept", "x=a\\\r\r\nA=1\nB='\r\r\nb'", "A", "2",
                  "x=a\\\r\r\nexport A=\"2\"\nB='\r\r\nb'"},
        WriteCase{"carriage_return_ending_the_file_kept", "y=1\nx=a\\\r", "A", "2", "y=1\nx=a\\\r\r\nexport A=\"2\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  std::string file;
  std::optional<std::string> value;
};

class EnvReader : public testing::TestWithParam<ReadCase> {};

TEST_P(EnvReader, FindsTheLastDefinition) {
  test::TempHome home;
  test::write_file(env_path(home), GetParam().file);
  EXPECT_EQ(read_env_value(env_path(home), "A"), GetParam().value);
  auto got = get_env_value("A");
  ASSERT_TRUE(got.has_value());
  if (GetParam().value)
    EXPECT_EQ(*got, *GetParam().value);
  else
    EXPECT_TRUE(got->is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EnvReader,
    testing::Values(ReadCase{"double_quotes", "export A=\"x\"", "x"},
                    ReadCase{"single_quotes", "export A='x'", "x"},
                    ReadCase{"bare", "export A=x", "x"},
                    ReadCase{"empty_is_a_value", "export A=", ""},
                    ReadCase{"trimmed_line", "  export A=\"a\" \r\n", "a"},
                    ReadCase{"value_after_the_first_equals_sign", "export A=export A=\"v\"", "export A=\"v\""},
                    ReadCase{"last_wins", "export A=\"1\"\nexport A=\"2\"", "2"},
                    ReadCase{"without_export", "export AB=\"1\"\nA=\"2\"", "2"},
                    ReadCase{"other_key", "export AB=\"1\"\nBA=\"2\"\n# A=3\nA =4", std::nullopt},
                    ReadCase{"one_pair_of_quotes", "export A=\"'x'\"", "'x'"},
                    ReadCase{"unmatched_quote_kept", "export A='x", "'x"},
                    ReadCase{"not_utf8_line_skipped", "export A=\"1\"\n\xFF", "1"},
                    ReadCase{"not_utf8_definition_skipped", "export A=\"1\"\nA=\"\xFF\"", "1"},
                    // Comments after values, read as the shell reads them.
                    ReadCase{"comment_after_quotes", "export A=\"alpha\" # work account", "alpha"},
                    ReadCase{"comment_after_bare_value", "A=bravo   # note", "bravo"},
                    ReadCase{"comment_after_tab", "A=x\t#n\r\n", "x"},
                    ReadCase{"hash_glued_to_the_value", "A=a#b", "a#b"},
                    ReadCase{"hash_starting_the_value", "A=#x # y", "#x"},
                    ReadCase{"hash_inside_quotes", "A='a #b' # c", "a #b"},
                    ReadCase{"quote_inside_a_comment_opens_nothing", "A=x # it's\nA=y # that's", "y"},
                    // Quoted values going on over several lines keep their line feeds.
                    ReadCase{"multi_line_double_quotes", "A=\"l1\n  l2 # kept\n\" # c", "l1\n  l2 # kept\n"},
                    ReadCase{"multi_line_single_quotes", "A='one\nA=two\n' # c\nB=1", "one\nA=two\n"},
                    ReadCase{"multi_line_crlf", "A=\"a\r\nb\"\r\n", "a\nb"},
                    ReadCase{"definition_inside_other_value", "A=1\nP=\"\nA=2\n\"", "1"},
                    ReadCase{"unclosed_quote_leaves_later_lines_alone", "A=1\nB='open\nA=2", "2"},
                    // A backslash at the end of a line joins the next one, and both go.
                    ReadCase{"backslash_joins_lines", "A=a\\\nb # c", "ab"},
                    ReadCase{"definition_inside_joined_lines", "A=1\nB=x\\\nA=2", "1"},
                    ReadCase{"final_backslash_takes_the_line_feed", "A=a\\\n", "a"},
                    ReadCase{"final_backslash_without_line_feed_stays", "A=a\\", "a\\"},
                    // A blank before a backslash joining the lines starts a comment on the next.
                    ReadCase{"comment_after_a_join", "A=sk-abc \\\n# don't rotate\nB=1\n# it's", "sk-abc"},
                    ReadCase{"empty_value_joined_to_a_comment", "A= \\\n#", ""},
                    ReadCase{"hash_joined_inside_a_word", "A=a\\\n#b", "a#b"},
                    ReadCase{"comment_after_an_operator", "A=1\ntrue;# it's\nA=2\n# that's", "2"},
                    // A quote that ran to the end of the file from one line can close from another.
                    ReadCase{"quote_kinds_crossing", "\"\n'\nA=1\n'\n\"'", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

std::string open_quote(const std::string& key, int line);

using Vars = std::map<std::string, std::string>;

Vars our_reading() {
  auto loaded = service::load_user_env();
  return Vars(loaded.begin(), loaded.end());
}

// A save as every reader sees it, before and after, kept for a comparison with bash.
struct Reading {
  std::string label;
  std::optional<std::string> before;  // a copy of the file before the save, when there was one
  std::string after;                  // a copy of the file after the save
  Vars vars_before, vars_after;       // as our readers read the file
  bool same_values = true;            // false: bash is only asked whether the file is valid
};

std::string copy_out(const test::TempHome& home, const test::TempDir& scratch) {
  static int copies = 0;
  std::string copy = scratch.path() + "/" + std::to_string(copies++);
  std::filesystem::copy_file(env_path(home), copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// Saves `value` as `key` in the env file of the current home. A save must either answer success
// and then be read back by every reader of ours, with every other variable as it was, or (only
// where a quote never closes) be refused as `refusals` allow and leave the file byte for byte.
// Returns the reading, or nothing when the save was refused.
std::optional<Reading> save_and_read_back(const test::TempHome& home, const test::TempDir& scratch,
                                          std::string label, const std::string& key, const std::string& value,
                                          const std::vector<std::string>& refusals = {}) {
  bool had_file = std::filesystem::exists(env_path(home));
  Reading r{std::move(label), std::nullopt, "", our_reading(), {}};
  if (had_file) r.before = copy_out(home, scratch);
  auto saved = save_env_value(key, value);
  if (!saved) {
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), saved.error()), refusals.end())
        << r.label << ": " << saved.error();
    if (had_file) {
      EXPECT_EQ(test::read_file(env_path(home)), test::read_file(*r.before)) << r.label;
    }
    return std::nullopt;
  }
  r.vars_after = our_reading();
  for (const auto& [name, v] : r.vars_after) EXPECT_EQ(get_env_value(name), Value(v)) << r.label << ": " << name;
  EXPECT_EQ(get_env_value(key), Value(value)) << r.label;
  Vars expected = r.vars_before;
  expected[key] = value;
  EXPECT_EQ(r.vars_after, expected) << r.label;
  r.after = copy_out(home, scratch);
  return r;
}

// Where bash accepts a file before the save (or there was none), a clean bash that sources it
// must see exactly the variables our readers read, before and after, and must still accept it
// after. A file bash refuses has no reading to compare with.
void expect_bash_agrees(const std::vector<Reading>& readings) {
  std::vector<std::string> paths;
  for (const auto& r : readings) {
    if (r.before) paths.push_back(*r.before);
    paths.push_back(r.after);
  }
  auto bash = test::bash_read(paths);
  size_t at = 0;
  for (const auto& r : readings) {
    if (r.before) {
      const auto& before = bash[at++];
      if (!before.valid) {
        ++at;
        continue;
      }
      // (Our readers take a carriage return before a line feed for part of the line break, and
      // skip definitions that are not UTF-8.)
      std::string text = test::read_file(*r.before);
      if (r.same_values && text.find('\r') == std::string::npos && is_valid_utf8(text)) {
        EXPECT_EQ(before.vars, r.vars_before) << r.label << ": before the save\n" << text;
      }
    }
    const auto& after = bash[at++];
    EXPECT_TRUE(after.valid) << r.label << ": no longer valid shell\n" << test::read_file(r.after);
    if (r.same_values) {
      EXPECT_EQ(after.vars, r.vars_after) << r.label << "\n" << test::read_file(r.after);
    }
  }
}

// The texts a save of `key` may be refused with: those naming one of the lines.
std::vector<std::string> refusals_naming(const std::string& key, const std::vector<int>& lines) {
  std::vector<std::string> out;
  for (int line : lines) out.push_back(open_quote(key, line));
  return out;
}

// For every file shape and every value the editor accepts: after a save the file holds the
// saved line in place of the key's definitions, every other line unchanged, and every reader
// (bash sourcing the file included) reads exactly the saved value and the other variables alike.
TEST(EnvFile, WhatASaveStoresIsWhatIsReadBack) {
  test::TempDir scratch;
  std::vector<Reading> readings;
  for (const auto& shape : test::env_shapes()) {
    for (const auto& value : test::accepted_env_values()) {
      std::string label = std::string(shape.name) + " / " + vh::quoted(value);
      SCOPED_TRACE(label);
      test::TempHome home;
      if (shape.before) test::write_file(env_path(home), test::with_key(*shape.before, "K"));
      auto r = save_and_read_back(home, scratch, label, "K", value, refusals_naming("K", shape.open_quote_lines));
      if (!r) continue;
      EXPECT_EQ(test::read_file(env_path(home)), test::env_after(shape, "K", value));
      readings.push_back(std::move(*r));
    }
  }
  expect_bash_agrees(readings);
}

// Files put together at random from the shapes, each piece about the saved key or another one:
// the save puts the line where the key's first definition was (or at the end), drops the key's
// other definitions, keeps every other line, and every reader reads the same. (Definitions that
// are not UTF-8 are left out: readers skip them, bash does not.) A piece whose quote never closes
// changes how the pieces after it read: such files are held to the save's promises, and bash only
// judges whether they stay valid shell (a quote closed by a later piece leaves quotes inside
// values, which bash takes out and our readers keep).
TEST(EnvFile, RandomFilesOfManyShapes) {
  const auto& shapes = test::env_shapes();
  const auto& values = test::accepted_env_values();
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  test::TempDir scratch;
  std::vector<Reading> readings;
  for (int round = 0; round < 240; ++round) {
    std::string file;
    std::vector<std::string> want;  // the lines after the save, the saved one as "{LINE}"
    bool open = false;              // a piece has a quote that never closes
    bool placed = false;
    for (size_t piece = 0, pieces = 1 + pick(5); piece < pieces; ++piece) {
      const auto& shape = shapes[pick(shapes.size())];
      if (std::string_view(shape.name) == "non_utf8_definition") continue;
      bool of_key = pick(2) == 0;
      std::string before = test::with_key(shape.before.value_or(""), of_key ? "K" : "J");
      if (!before.empty() && before.back() != '\n') before += '\n';
      open = open || !shape.open_quote_lines.empty();
      file += before;
      // A shape whose saved line is appended holds no definition of the key: it stays as it
      // was, like a piece about the other key.
      auto after = test::lines_of(test::with_key(shape.after, "K"));
      auto appended = test::lines_of(before);
      appended.push_back("{LINE}");
      if (!of_key || after == appended) {
        for (auto& l : test::lines_of(before)) want.push_back(l);
        continue;
      }
      for (auto& l : after)
        if (l != "{LINE}" || !std::exchange(placed, true)) want.push_back(l);
    }
    if (!placed) want.push_back("{LINE}");
    const std::string& value = values[pick(values.size())];
    std::string expected;
    for (size_t i = 0; i < want.size(); ++i)
      expected += (i ? "\n" : "") + (want[i] == "{LINE}" ? "export K=\"" + value + "\"" : want[i]);
    std::string label = "round " + std::to_string(round) + ", " + vh::quoted(value) + ":\n" + file;
    SCOPED_TRACE(label);
    test::TempHome home;
    test::write_file(env_path(home), file);
    // Any line of such a file may be the one whose quote the saved line closes.
    std::vector<int> lines;
    for (int k = 1; open && k <= int(test::lines_of(file).size()); ++k) lines.push_back(k);
    auto r = save_and_read_back(home, scratch, label, "K", value, refusals_naming("K", lines));
    if (!r) continue;
    if (!open) {
      EXPECT_EQ(test::read_file(env_path(home)), expected);
    }
    r->same_values = !open;
    readings.push_back(std::move(*r));
  }
  expect_bash_agrees(readings);
}

TEST(EnvFile, NewFileAndDirectoryArePrivate) {
  test::TempHome home;
  ASSERT_TRUE(save_env_value("A", "1").has_value());
  struct stat st;
  ASSERT_EQ(::stat(env_path(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.file(".veltrane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EnvFile, ExistingFileIsTightenedToPrivate) {
  test::TempHome home;
  test::write_file(env_path(home), "export A=\"1\"", 0644);
  ASSERT_TRUE(save_env_value("B", "2").has_value());
  struct stat st;
  ASSERT_EQ(::stat(env_path(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EnvFile, FifoFailsAtOnceAndIsKept) {
  test::TempHome home;
  std::filesystem::create_directories(home.file(".veltrane"));
  ASSERT_EQ(::mkfifo(env_path(home).c_str(), 0600), 0);
  EXPECT_TRUE(test::in_child_with_watchdog([&] {
    auto saved = save_env_value("A", "1");
    auto got = get_env_value("A");
    return !saved && saved.error() == "保存环境变量失败: 不是普通文件: " + env_path(home) && got &&
           got->is_null();
  }));
  EXPECT_TRUE(std::filesystem::is_fifo(env_path(home)));
}

struct RefusedCase {
  const char* name;
  std::string key, value, error;
  std::string file = "export A=\"1\"\n";
};

class EnvRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(EnvRefused, FailsAndKeepsTheFile) {
  test::TempHome home;
  test::write_file(env_path(home), GetParam().file);
  auto r = save_env_value(GetParam().key, GetParam().value);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(test::read_file(env_path(home)), GetParam().file);
}

const std::string kBadValue =
    "保存环境变量失败: 环境变量 A 的值包含不允许的字符（双引号、反斜杠、$、反引号、回车、换行或空字符）";

std::string open_quote(const std::string& key, int line) {
  return fmt::format("保存环境变量失败: 环境变量 {} 保存后将无法被正确读取：环境文件第 {} 行的引号没有闭合。文件未修改，请先修正该行",
                     key, line);
}

const std::string kNotUtf8 = "保存环境变量失败: 环境变量 A 的值不是有效的 UTF-8 文本";

INSTANTIATE_TEST_SUITE_P(
    Input, EnvRefused,
    testing::Values(
        RefusedCase{"key_with_space", "A B", "1",
                    "保存环境变量失败: 环境变量名 \"A B\" 无效：只能由字母、数字和下划线组成，且不能以数字开头"},
        RefusedCase{"key_leading_digit", "1A", "1",
                    "保存环境变量失败: 环境变量名 \"1A\" 无效：只能由字母、数字和下划线组成，且不能以数字开头"},
        RefusedCase{"empty_key", "", "1",
                    "保存环境变量失败: 环境变量名 \"\" 无效：只能由字母、数字和下划线组成，且不能以数字开头"},
        RefusedCase{"quote", "A", "a\"b", kBadValue}, RefusedCase{"backslash", "A", "a\\", kBadValue},
        RefusedCase{"dollar", "A", "$(id)", kBadValue}, RefusedCase{"backquote", "A", "`id`", kBadValue},
        RefusedCase{"newline", "A", "a\nexport B=1", kBadValue}, RefusedCase{"cr", "A", "a\r", kBadValue},
        RefusedCase{"nul", "A", std::string("a\0b", 3), kBadValue},
        // Not UTF-8: the reader skips such a line, so the save would never be read back.
        RefusedCase{"cut_utf8", "A", "\xce", kNotUtf8}, RefusedCase{"bad_utf8", "A", "f\xfc\xff\xff", kNotUtf8},
        RefusedCase{"surrogate", "A", "\xed\xa0\x80", kNotUtf8},
        // A quote left open earlier that the saved line would close, taking it along.
        RefusedCase{"lone_quote_closed_by_the_value", "VELTRANE_FEISHU_APP_ID", "' #",
                    open_quote("VELTRANE_FEISHU_APP_ID", 1), "'"},
        RefusedCase{"double_quote_left_open", "OPENAI_API_KEY", "sk-new #2", open_quote("OPENAI_API_KEY", 1),
                    "export NOTE=\"remember\nexport OPENAI_API_KEY=\"sk-old\"\n"},
        RefusedCase{"apostrophe_in_an_earlier_value", "A", "it's #", open_quote("A", 1),
                    "export NAME=O'Brien\nexport A=sk-old\nB=2\n"},
        RefusedCase{"second_of_two_open_quotes", "A", "' #", open_quote("A", 2), "\"\n'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvFile, UnreadableFileFailsTheSaveAndIsNotOverwritten) {
  test::TempHome home;
  std::filesystem::create_directories(env_path(home));  // a directory cannot be read as a file
  auto r = save_env_value("A", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "保存环境变量失败: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(env_path(home)));
}

TEST(EnvFile, ValuesNeverReachTheLog) {
  test::TempHome home;
  log_capture_start();
  log_capture_clear();
  auto& log = logger("veltrane_helper::commands::config");
  auto old_level = log.level();
  log.set_level(spdlog::level::debug);
  ASSERT_TRUE(save_env_value("SHORT", "s3cr").has_value());
  ASSERT_TRUE(save_env_value("LONG", "sk-verysecret").has_value());
  EXPECT_EQ(*get_env_value("SHORT"), "s3cr");
  EXPECT_EQ(*get_env_value("LONG"), "sk-verysecret");
  log.set_level(old_level);
  bool saw_masked = false;
  for (const auto& line : log_capture_lines()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_EQ(line.find("verysecret"), std::string::npos) << line;
    saw_masked = saw_masked || line.find("LONG=*** (已脱敏)") != std::string::npos;
  }
  EXPECT_TRUE(saw_masked);
}

// A 10 MB value, a value over 1,000,000 lines and 1,000,000 more definitions are read and saved
// over without the work growing with the square of the size (the watchdog is only a hang guard).
TEST(EnvFile, HugeFilesAreReadAndSavedOver) {
  test::TempHome home;
  EXPECT_TRUE(test::in_child_with_watchdog(
      [&] {
        std::string wide(size_t{10} << 20, 'x');
        std::string tall;
        for (int i = 0; i < 1'000'000; ++i) tall += "l\n";
        std::string rest;
        for (int i = 0; i < 1'000'000; ++i) rest += "Z=1 # z\n";
        test::write_file(env_path(home), "A=\"" + wide + "\" # wide\nB='" + tall + "'\nC=c #\n" + rest);
        bool read = get_env_value("A") == Value(wide) && get_env_value("B") == Value(tall) &&
                    get_env_value("C") == Value("c") && service::load_user_env().size() == 4;
        rest.pop_back();
        bool saved = save_env_value("B", "b").has_value() &&
                     test::read_file(env_path(home)) == "A=\"" + wide + "\" # wide\nexport B=\"b\"\nC=c #\n" + rest;
        return read && saved && get_env_value("B") == Value("b");
      },
      120));
}

TEST(EnvFile, ConcurrentWritesLoseNothing) {
  test::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(save_env_value(fmt::format("K{}_{}", t, i), "v").has_value());
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(get_env_value(fmt::format("K{}_{}", t, i))->get<std::string>(), "v");
}

}  // namespace
}  // namespace vh::config
