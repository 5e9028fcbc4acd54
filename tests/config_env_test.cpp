// The environment file: writer and reader tables, refused input, secrets kept out of the log.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "commands/config.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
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
        WriteCase{"empty_file", "", "A", "", "export A=\"\""}),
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
                    ReadCase{"not_utf8_definition_skipped", "export A=\"1\"\nA=\"\xFF\"", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// For every file shape and every value the editor accepts: after a save the page's reader and a
// shell sourcing the file both give exactly the saved value, and every other line is unchanged.
TEST(EnvFile, WhatASaveStoresIsWhatIsReadBack) {
  for (const auto& shape : test::env_shapes()) {
    for (const auto& value : test::accepted_env_values()) {
      SCOPED_TRACE(std::string(shape.name) + " / " + vh::quoted(value));
      test::TempHome home;
      if (shape.before) test::write_file(env_path(home), test::with_key(*shape.before, "K"));
      auto saved = save_env_value("K", value);
      ASSERT_TRUE(saved.has_value()) << saved.error();
      EXPECT_EQ(test::read_file(env_path(home)), test::env_after(shape, "K", value));
      auto got = get_env_value("K");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, value);
      ProcessOptions sh{.program = "bash",
                        .args = {"--noprofile", "--norc", "-c", ". \"$1\" 2>/dev/null; printf %s \"${K-unset}\"", "sh",
                                 env_path(home)}};
      auto run = run_capture(sh);
      ASSERT_TRUE(run.has_value()) << run.error();
      EXPECT_EQ(run->out, value);
    }
  }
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
};

class EnvRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(EnvRefused, FailsAndKeepsTheFile) {
  test::TempHome home;
  test::write_file(env_path(home), "export A=\"1\"\n");
  auto r = save_env_value(GetParam().key, GetParam().value);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
  EXPECT_EQ(test::read_file(env_path(home)), "export A=\"1\"\n");
}

const std::string kBadValue =
    "保存环境变量失败: 环境变量 A 的值包含不允许的字符（双引号、反斜杠、$、反引号、回车、换行或空字符）";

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
        RefusedCase{"surrogate", "A", "\xed\xa0\x80", kNotUtf8}),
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
