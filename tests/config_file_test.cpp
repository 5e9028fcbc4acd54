// veltrane.json: bytes in, bytes out; read failures; the ensure-object rule; file modes; locking.
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands/config.h"
#include "support/test_env.h"

namespace vh::config {
namespace {

using nlohmann::json;

// Tests the config module's file handling through its public commands, each run in a fresh
// temporary home. Each case seeds .veltrane/veltrane.json, or something odd in its place, then
// calls a reader or editor. It checks the returned value or error text, and also the exact bytes,
// modes and directory entries left behind. Parameterized suites pin the rewrite format, the
// parse-error texts and the ensure_object_path rule. Single tests cover missing files, links,
// permission and stat failures, non-regular files, depth limits, a very wide object, and locking
// across threads and program copies.
std::string config_path(const test::TempHome& home) { return home.file(".veltrane/veltrane.json"); }

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits and drops the
// file-type bits, so a regular file created 0600 compares equal to 0600u. A failed stat is
// recorded as a non-fatal test failure naming the path.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names are sorted so comparisons do not depend on directory iteration order. Tests use this to
// show that no temporary or backup file is left beside the config.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The name becomes the gtest case name through the instantiation lambda, so it may hold only
// letters, digits and underscores.
struct RewriteCase {
  const char* name;
  std::string in;
  std::string out;
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

// remove_available_model of an unknown id only rewrites the document.
TEST_P(Rewrite, ComesOutInTheAgentsFormat) {
  test::TempHome home;
  test::write_file(config_path(home), GetParam().in);
  // Removing an id that is not present leaves the content unchanged. The only visible effect is
  // the read, parse and serialize round trip: keys sorted, two-space indent, no trailing newline.
  auto r = remove_available_model("none/none");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_file(config_path(home)), GetParam().out);
}

// Keys sort by raw bytes, not by locale or case: "B" (0x42) < "_" (0x5F) < "a" < "b" < "é" (lead
// byte 0xC3). 1e3 is a float and is written 1000.0. 18446744073709551616, one above the uint64
// maximum, becomes a double. 1e15 prints in full with .0 while 1e16 switches to an exponent.
// Surrounding whitespace and CRLF are dropped.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Rewrite,
    testing::Values(
        RewriteCase{"sorted_nested", R"({"b":1,"a":{"d":2,"c":3}})",
                    "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}"},
        RewriteCase{"case_and_non_ascii_by_bytes", R"({"b":0,"é":1,"B":2,"_":3,"a":4})",
                    "{\n  \"B\": 2,\n  \"_\": 3,\n  \"a\": 4,\n  \"b\": 0,\n  \"é\": 1\n}"},
        RewriteCase{"empties_on_the_key_line", "{\"o\":{},\"a\":[ ],\"l\":[[],{}]}",
                    "{\n  \"a\": [],\n  \"l\": [\n    [],\n    {}\n  ],\n  \"o\": {}\n}"},
        RewriteCase{"numbers",
                    R"({"a":1e3,"b":7,"c":0.5,"d":-0,"e":0.0,"f":18446744073709551615,"g":-9223372036854775808,)"
                    R"("h":18446744073709551616,"i":1e16,"j":1e15,"k":0.00001,"l":1e-7,"m":1.5e300,"n":-2.50})",
                    "{\n  \"a\": 1000.0,\n  \"b\": 7,\n  \"c\": 0.5,\n  \"d\": 0,\n  \"e\": 0.0,\n"
                    "  \"f\": 18446744073709551615,\n  \"g\": -9223372036854775808,\n"
                    "  \"h\": 1.8446744073709552e19,\n  \"i\": 1e16,\n  \"j\": 1000000000000000.0,\n"
                    "  \"k\": 0.00001,\n  \"l\": 1e-7,\n  \"m\": 1.5e300,\n  \"n\": -2.5\n}"},
        RewriteCase{"escapes_only_where_needed",
                    R"({"s":"a\/b \u00e9 \" \\ \u0001 \u001f \b\f\n\r\t \u007f \ud83d\ude00 中"})",
                    "{\n  \"s\": \"a/b é \\\" \\\\ \\u0001 \\u001f \\b\\f\\n\\r\\t \x7f 😀 中\"\n}"},
        RewriteCase{"duplicate_key_keeps_last", R"({"a":1,"a":{"x":2}})", "{\n  \"a\": {\n    \"x\": 2\n  }\n}"},
        RewriteCase{"null_root_stays_null", "null", "null"},
        RewriteCase{"array_root", " [1, \"x\", true]\r\n", "[\n  1,\n  \"x\",\n  true\n]"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadErrorCase {
  const char* name;
  std::string bytes;
  std::string error;
};

class ReadErrors : public testing::TestWithParam<ReadErrorCase> {};

// Each error is a prefix plus the parser message with line and column. For example, in {"a":1,}
// the trailing comma is reported at column 8, the closing brace that follows it.
TEST_P(ReadErrors, FailWithTheTextAndLeaveTheFile) {
  test::TempHome home;
  test::write_file(config_path(home), GetParam().bytes);
  auto got = get_config();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), GetParam().error);
  // Every editing command stops before writing.
  EXPECT_FALSE(set_primary_model("a/b").has_value());
  EXPECT_FALSE(get_or_create_gateway_token().has_value());
  EXPECT_FALSE(save_channel_config({"slack", "slack", true, json::object()}).has_value());
  // The bytes are compared only after all three editing commands have run, so none of them may
  // have written partial or reformatted output.
  EXPECT_EQ(test::read_file(config_path(home)), GetParam().bytes);
}

// A byte order mark is not skipped: it fails as an unexpected value at column 1. Invalid UTF-8 is
// reported under a different prefix from parse errors. Two hundred open brackets fail at column
// 128, the same nesting limit that SaveRefusesWhatCannotBeReadBack relies on.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadErrors,
    testing::Values(
        ReadErrorCase{"empty", "", "解析配置文件失败: EOF while parsing a value at line 1 column 0"},
        ReadErrorCase{"white_space", " \n ", "解析配置文件失败: EOF while parsing a value at line 2 column 1"},
        ReadErrorCase{"byte_order_mark", "\xEF\xBB\xBF{}", "解析配置文件失败: expected value at line 1 column 1"},
        ReadErrorCase{"invalid_utf8", "{\"a\":\"\xFF\"}", "读取配置文件失败: stream did not contain valid UTF-8"},
        ReadErrorCase{"trailing_comma", "{\"a\":1,}", "解析配置文件失败: trailing comma at line 1 column 8"},
        ReadErrorCase{"trailing_characters", "{} x", "解析配置文件失败: trailing characters at line 1 column 4"},
        ReadErrorCase{"comment", "{\n// c\n}", "解析配置文件失败: key must be a string at line 2 column 1"},
        ReadErrorCase{"missing_colon", "{\"a\" 1}", "解析配置文件失败: expected `:` at line 1 column 6"},
        ReadErrorCase{"leading_zero", "[01]", "解析配置文件失败: invalid number at line 1 column 3"},
        ReadErrorCase{"bad_literal", "[tru]", "解析配置文件失败: expected ident at line 1 column 5"},
        ReadErrorCase{"unclosed", "{\"a\":[1", "解析配置文件失败: EOF while parsing a list at line 1 column 7"},
        ReadErrorCase{"control_character", "\"a\tb\"", "解析配置文件失败: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ReadErrorCase{"out_of_range", "1e400", "解析配置文件失败: number out of range at line 1 column 5"},
        ReadErrorCase{"too_deep", std::string(200, '['), "解析配置文件失败: recursion limit exceeded at line 1 column 128"}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's toolkit takes LC_NUMERIC from the session, which may use a decimal comma.
TEST(ConfigFile, NumbersReadAlikeUnderADecimalCommaLocale) {
  // A private locale whose only category is a numeric one with a decimal comma.
  test::TempDir dir;
  // The locale source defines only LC_NUMERIC, with a comma as the decimal point and a period as
  // the thousands separator.
  test::write_file(dir.path() + "/src",
                   "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3\nEND LC_NUMERIC\n");
  // The charmap maps just those two code points to their ASCII bytes, which is enough for
  // localedef to compile the definition.
  test::write_file(dir.path() + "/charmap",
                   "<code_set_name> COMMA\n<escape_char> /\n<mb_cur_max> 1\n<mb_cur_min> 1\n"
                   "CHARMAP\n<U002C> /x2c\n<U002E> /x2e\nEND CHARMAP\n");
  // -c forces output despite warnings. The result lands in dir/comma, where setlocale finds it
  // once LOCPATH points at dir.
  std::string cmd = fmt::format("localedef -c -i '{0}/src' -f '{0}/charmap' '{0}/comma' >/dev/null 2>&1", dir.path());
  (void)std::system(cmd.c_str());  // exits 1 for the categories it lacks
  // Without the compiled LC_NUMERIC file the tool is missing or failed outright, so the test skips
  // rather than fails.
  if (!std::filesystem::exists(dir.path() + "/comma/LC_NUMERIC")) GTEST_SKIP() << "localedef unavailable";
  test::ScopedEnv locpath("LOCPATH", dir.path());
  // The name is copied into a std::string because the pointer setlocale returns may be overwritten
  // by the next setlocale call.
  std::string saved = ::setlocale(LC_NUMERIC, nullptr);
  if (!::setlocale(LC_NUMERIC, "comma")) GTEST_SKIP() << "private locale not usable";
  // The decimal point is captured before the locale is restored, proving the comma locale was
  // active while the document was parsed.
  std::string point = ::localeconv()->decimal_point;
  // The locale is restored before any ASSERT can return early, so a failure cannot leave later
  // tests running under the comma locale.
  auto doc = parse_document(R"({"a":0.5,"b":1.25e3,"c":-2.5E-1})");
  ::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(point, ",");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // 1.25e3 must come back as 1250.0 and -2.5E-1 as -0.25; a parser that honoured the comma would
  // misread both.
  EXPECT_EQ(*serialize_document(*doc), "{\n  \"a\": 0.5,\n  \"b\": 1250.0,\n  \"c\": -0.25\n}");
}

// A missing file reads as an empty object rather than an error.
TEST(ConfigFile, MissingFileReadsAsEmptyAndFirstEditCreatesPrivateFiles) {
  test::TempHome home;
  auto got = get_config();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->dump(), "{}");
  ::umask(022);
  // With umask 022 the default modes would be 0755 and 0644, so the expected 0700 and 0600 show
  // that the modes are set explicitly.
  ASSERT_TRUE(set_primary_model("qwen/qwen-max").has_value());
  EXPECT_EQ(test::read_file(config_path(home)),
            "{\n  \"agents\": {\n    \"defaults\": {\n      \"model\": \"qwen/qwen-max\"\n    }\n  }\n}");
  EXPECT_EQ(mode_of(home.file(".veltrane")), 0700u);
  EXPECT_EQ(mode_of(config_path(home)), 0600u);
  // Only veltrane.json remains, so any temporary file used while writing was renamed into place or
  // removed.
  EXPECT_EQ(dir_entries(home.file(".veltrane")), std::vector<std::string>{"veltrane.json"});
}

// The config path is a symlink to a 0644 file. After an edit the link is still a link, its target
// is tightened to 0600, and the target's directory holds no leftover file.
TEST(ConfigFile, RewriteTightensModeAndFollowsALink) {
  test::TempHome home;
  test::write_file(home.file("real/config.json"), "{}", 0644);
  std::filesystem::create_directories(home.file(".veltrane"));
  std::filesystem::create_symlink(home.file("real/config.json"), config_path(home));
  ASSERT_TRUE(add_available_model("a/b").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path(home)));
  EXPECT_EQ(mode_of(home.file("real/config.json")), 0600u);  // it holds keys
  EXPECT_EQ(json::parse(test::read_file(home.file("real/config.json")))["agents"]["defaults"]["models"].dump(),
            R"({"a/b":{}})");
  EXPECT_EQ(dir_entries(home.file("real")), std::vector<std::string>{"config.json"});
}

TEST(ConfigFile, WriteFailureLeavesOldFileAndNoTemporary) {
  // Root bypasses permission checks, so the 0500 directory would not block the write.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test::TempHome home;
  test::write_file(config_path(home), "{\"x\":1}");
  ::chmod(home.file(".veltrane").c_str(), 0500);
  // Without write permission on the directory no new entry can be created there. The edit must
  // report the write error and keep the old bytes.
  auto r = set_primary_model("a/b");
  ::chmod(home.file(".veltrane").c_str(), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入配置文件失败: Permission denied (os error 13)");
  EXPECT_EQ(test::read_file(config_path(home)), "{\"x\":1}");
  EXPECT_EQ(dir_entries(home.file(".veltrane")), std::vector<std::string>{"veltrane.json"});
}

TEST(ConfigFile, UnreadableDirectoryIsAReadErrorNotAnEmptyDocument) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test::TempHome home;
  test::write_file(config_path(home), "{\"x\":1}");
  ::chmod(home.file(".veltrane").c_str(), 0);
  auto got = get_config();
  auto edit = add_available_model("a/b");
  ::chmod(home.file(".veltrane").c_str(), 0700);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "读取配置文件失败: Permission denied (os error 13)");
  EXPECT_FALSE(edit.has_value());
  EXPECT_EQ(test::read_file(config_path(home)), "{\"x\":1}");
}

TEST(ConfigFile, StatFailuresOtherThanMissingAreReadErrors) {
  test::TempHome home;
  std::filesystem::create_directories(home.file(".veltrane"));
  // A relative link named veltrane.json that points to itself makes stat fail with ELOOP. The edit
  // fails and leaves the link in place.
  std::filesystem::create_symlink("veltrane.json", config_path(home));  // a loop
  auto got = get_config();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "读取配置文件失败: Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(set_primary_model("a/b").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path(home)));
}

TEST(ConfigFile, UnwritableDirectoryGivesTheWriteError) {
  test::TempHome home;
  // .veltrane is a regular file, so the config directory cannot exist. ENOTDIR comes back under
  // the write prefix and the file is untouched.
  test::write_file(home.file(".veltrane"), "not a directory");
  auto r = add_available_model("a/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入配置文件失败: Not a directory (os error 20)");
  EXPECT_EQ(test::read_file(home.file(".veltrane")), "not a directory");
}

TEST(ConfigFile, SaveConfigWritesAnyValueWhole) {
  test::TempHome home;
  // save_config accepts any JSON value as the root, including a string or an array, and each one
  // reads back equal. The final file shows "A" sorted before "z" and null kept.
  for (const json& value : {json("text"), json::array({1, 2.5}), json{{"z", 1}, {"A", nullptr}}}) {
    auto r = save_config(value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "配置已保存");
    auto back = get_config();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->dump(), value.dump());
  }
  EXPECT_EQ(test::read_file(config_path(home)), "{\n  \"A\": null,\n  \"z\": 1\n}");
}

// nested(1) is [] and nested(3) is [[[]]]: the loop wraps the array depth - 1 times.
Document nested(int depth) {
  Document doc = Document::array();
  for (int i = 1; i < depth; ++i) doc = Document::array({std::move(doc)});
  return doc;
}

// Depth 127 saves and reads back. Depths 128 and 200 are refused at serialization, so the file
// keeps the 127-level bytes and still parses.
TEST(ConfigFile, SaveRefusesWhatCannotBeReadBack) {
  test::TempHome home;
  ASSERT_TRUE(save_config(nested(127)).has_value());
  auto back = get_config();
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->dump(), nested(127).dump());
  const std::string kept = test::read_file(config_path(home));
  for (int depth : {128, 200}) {
    SCOPED_TRACE(depth);
    auto r = save_config(nested(depth));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "序列化配置失败: recursion limit exceeded");
    EXPECT_EQ(test::read_file(config_path(home)), kept);
    EXPECT_TRUE(get_config().has_value());
  }
}

TEST(ConfigFile, FifoOrDeviceFailsAtOnce) {
  test::TempHome home;
  std::filesystem::create_directories(home.file(".veltrane"));
  const std::string path = config_path(home);
  // A FIFO opened for reading would wait for a writer, and the /dev/zero link never reaches end of
  // file. Both must fail at once with an error naming the path.
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "fifo" : "device");
    // This clears the previous pass's FIFO. On the first pass nothing exists and the call does
    // nothing.
    std::filesystem::remove(path);
    if (fifo)
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", path);
    // Every command answers, one after the other: none holds the file's lock for ever.
    EXPECT_TRUE(test::in_child_with_watchdog([&] {
      // The watchdog child turns a hang into a test failure instead of stalling the run. The token
      // result is checked only for failure, not for its text.
      const std::string error = "读取配置文件失败: 不是普通文件: " + path;
      auto got = get_config();
      auto edit = set_primary_model("a/b");
      auto token = get_or_create_gateway_token();
      return !got && got.error() == error && !edit && edit.error() == error && !token;
    }));
  }
}

// A quarter of a million members (about 5 MB) answer within the watchdog's 20 seconds only when
// the document is turned into the answer in one pass; member-by-member insertion took minutes.
TEST(ConfigFile, WideObjectIsReadBackInOnePass) {
  test::TempHome home;
  // Keys k000000 to k249999 are zero-padded to six digits, so byte order matches numeric order,
  // which the first-key and last-key checks depend on. "wide" sorts before "z".
  constexpr int kMembers = 250000;
  std::string text = "{\"wide\":{";
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{:06}\":{}", i ? "," : "", i, i);
  text += "},\"z\":[]}";
  test::write_file(config_path(home), text);
  EXPECT_TRUE(test::in_child_with_watchdog([] {
    auto r = get_config();
    if (!r) return false;
    const Value& wide = (*r)["wide"];
    return wide.size() == kMembers && wide.begin().key() == "k000000" && wide["k123456"] == 123456 &&
           (--wide.end()).key() == "k249999" && r->begin().key() == "wide" && (*r)["z"] == Value::array();
  }));
}

struct EnsureCase {
  const char* name;
  std::string before;
  // For ok cases this holds the compact dump after "model" is set, otherwise the exact error text.
  std::string after;  // compact dump, or the error text
  bool ok;
};

class EnsureObject : public testing::TestWithParam<EnsureCase> {};

TEST_P(EnsureObject, FollowsTheRule) {
  Document doc = json::parse(GetParam().before);
  // The copy lets the failure branch prove that a refused path leaves the document untouched.
  Document original = doc;
  auto r = ensure_object_path(doc, {"agents", "defaults"});
  if (GetParam().ok) {
    ASSERT_TRUE(r.has_value()) << r.error();
    (**r)["model"] = "x/y";
    EXPECT_EQ(doc.dump(), GetParam().after);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().after);
    EXPECT_EQ(doc, original);
  }
}

// null at the root, a member or the leaf is replaced by an object, and sibling keys are kept. Any
// other non-object stops with an error naming the dotted path, or a root label when the root is at
// fault.
INSTANTIATE_TEST_SUITE_P(
    Paths, EnsureObject,
    testing::Values(
        EnsureCase{"empty", "{}", R"({"agents":{"defaults":{"model":"x/y"}}})", true},
        EnsureCase{"keeps_siblings", R"({"agents":{"list":[]}})", R"({"agents":{"defaults":{"model":"x/y"},"list":[]}})", true},
        EnsureCase{"null_root", "null", R"({"agents":{"defaults":{"model":"x/y"}}})", true},
        EnsureCase{"null_member", R"({"agents":null})", R"({"agents":{"defaults":{"model":"x/y"}}})", true},
        EnsureCase{"null_leaf", R"({"agents":{"defaults":null}})", R"({"agents":{"defaults":{"model":"x/y"}}})", true},
        EnsureCase{"string_member", R"({"agents":"x"})", "配置文件中的 agents 不是对象，无法修改配置", false},
        EnsureCase{"array_leaf", R"({"agents":{"defaults":[]}})", "配置文件中的 agents.defaults 不是对象，无法修改配置", false},
        EnsureCase{"array_root", "[]", "配置文件中的 根节点 不是对象，无法修改配置", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, RefusedEditWritesNothing) {
  test::TempHome home;
  // Because "agents" is a string, the edit is refused before anything is written.
  // get_or_create_gateway_token also fails on this document.
  test::write_file(config_path(home), R"({"agents":"x","gateway":7})");
  auto r = set_primary_model("a/b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "配置文件中的 agents 不是对象，无法修改配置");
  EXPECT_FALSE(get_or_create_gateway_token().has_value());
  EXPECT_EQ(test::read_file(config_path(home)), R"({"agents":"x","gateway":7})");
}

TEST(ConfigFile, ConcurrentEditsLoseNothing) {
  test::TempHome home;
  std::vector<std::thread> threads;
  // Eight threads add ten distinct ids each, 80 in all. Each add reads, modifies and writes the
  // file, so unserialised overlap would drop entries and leave fewer than 80.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // An ASSERT failure here only returns from the thread's lambda.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(add_available_model(fmt::format("p{}/m{}", t, i)).has_value());
    });
  for (auto& th : threads) th.join();
  auto doc = json::parse(test::read_file(config_path(home)));
  EXPECT_EQ(doc["agents"]["defaults"]["models"].size(), 80u);
}

// Something odd where the lock files go refuses the saves at once, with the files left alone.
TEST(ConfigFile, OddLockFilesRefuseTheSave) {
  test::TempHome home;
  test::write_file(config_path(home), "{}");
  // A directory sits where the config lock file goes and a FIFO where the env lock goes. Both
  // saves are refused at once, and the env file is never created.
  std::filesystem::create_directories(home.file(".veltrane/.veltrane.json.lock"));
  ASSERT_EQ(::mkfifo(home.file(".veltrane/.env.lock").c_str(), 0600), 0);
  EXPECT_EQ(add_available_model("a/b").error(),
            "锁定配置文件失败: 不是普通文件: " + home.file(".veltrane/.veltrane.json.lock"));
  EXPECT_EQ(save_env_value("A", "1").error(),
            "保存环境变量失败: 锁定环境文件失败: 不是普通文件: " + home.file(".veltrane/.env.lock"));
  EXPECT_EQ(test::read_file(config_path(home)), "{}");
  EXPECT_FALSE(std::filesystem::exists(home.file(".veltrane/env")));
}

// Two copies of the program (a double click) saving at the same time: every save they answered
// with success is in the files afterwards.
TEST(ConfigFile, TwoProgramCopiesSavingLoseNothing) {
  test::TempHome home;
  // Each copy interleaves ten provider saves with 25 env saves and joins the error texts. An empty
  // string means every save succeeded, and a missing answer means the copy failed or crashed.
  auto answers = test::in_program_copies(2, [](int copy) {
    std::string failures;
    for (int i = 0; i < 25; ++i) {
      if (i < 10) {
        auto saved = save_provider(fmt::format("c{}p{}", copy, i), "http://127.0.0.1:1", std::nullopt,
                                   "openai-completions", {});
        if (!saved) failures += saved.error() + "\n";
      }
      auto env = save_env_value(fmt::format("C{}_K{}", copy, i), "v");
      if (!env) failures += env.error() + "\n";
    }
    return failures;
  });
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a, std::optional<std::string>("")) << "a copy failed or crashed";
  auto providers = json::parse(test::read_file(config_path(home)))["models"]["providers"];
  std::string env = test::read_file(home.file(".veltrane/env"));
  int missing_providers = 0, missing_values = 0;
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < 25; ++i) {
      if (i < 10 && !providers.contains(fmt::format("c{}p{}", copy, i))) ++missing_providers;
      // Env values are expected as lines of the form export NAME="v".
      if (env.find(fmt::format("export C{}_K{}=\"v\"", copy, i)) == std::string::npos) ++missing_values;
    }
  EXPECT_EQ(missing_providers, 0);
  EXPECT_EQ(missing_values, 0);
}

}  // namespace
}  // namespace vh::config
