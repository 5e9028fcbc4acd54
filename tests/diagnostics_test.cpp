/*
 * Tests the diagnostics commands in two layers. The pure readers of agent output are checked
 * against tables: channel status lines, JSON blocks inside noisy text, send verdicts, and the
 * doctor and AI output filters. The commands run against a fake agent binary linked where the
 * sandbox expects the agent. Tests write canned stdout, exit code and stderr files for each
 * invocation, point the fake at them through environment variables, then read the fake's log of
 * argv lines to see what was called. The login tests add fake terminals on a controlled PATH, and
 * one test drives a real xterm on a private Xvfb display.
 */
#include "commands/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/process.h"
#include "support/test_env.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace parse = diagnostics::parse;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Output readers

TEST(DiagnosticsParse, StatusLineMatching) {
  // The sample mixes a heading, a line naming a channel without a leading dash, an indented line
  // ending in CRLF, and a dash with no space after it.
  const std::string output =
      "Channels:\n"
      "Telegram is mentioned here without a dash\n"
      "  - Telegram default: enabled, configured, token ok\r\n"
      "- Dis cord: enabled, not configured\n"
      "- DingTalk: enabled, configured\n"
      "- WeChat Work: configured, linked\n"
      "-Slack: configured\n";
  struct Case {
    const char* key;
    std::optional<std::string> line;
  } cases[] = {
      {"telegram", "- Telegram default: enabled, configured, token ok"},
      {"discord", "- Dis cord: enabled, not configured"},  // spaces do not count
      {"ddingtalk", "- DingTalk: enabled, configured"},   // alias
      {"wecom", "- WeChat Work: configured, linked"},     // alias
      {"slack", std::nullopt},                             // no "- " before it
      {"dingtalk", "- DingTalk: enabled, configured"},
      {"qqbot", std::nullopt},
  };
  // A line must start with "- " after leading spaces. It matches when its text, with spaces
  // removed and case ignored, holds the key or the key's alias. The line comes back trimmed, so
  // the CRLF line loses its indent and its \r.
  for (const auto& c : cases) EXPECT_EQ(parse::find_status_line(output, c.key), c.line) << c.key;
}

// The flags are case-sensitive substring checks. "not configured" leaves configured false, while
// "unlinked" still sets linked because it contains "linked". detail is the text after the first
// colon, or empty when there is none.
TEST(DiagnosticsParse, StatusLineFlags) {
  struct Case {
    const char* line;
    bool enabled, configured, linked;
    const char* detail;
  } cases[] = {
      {"- Telegram: enabled, configured, bot @x", true, true, false, "enabled, configured, bot @x"},
      {"- Telegram: enabled, not configured", true, false, false, "enabled, not configured"},
      {"- WhatsApp configured unlinked", false, true, true, ""},
      {"- Slack: Enabled, Configured", false, false, false, "Enabled, Configured"},
      {"- a: b: c", false, false, false, "b: c"},
  };
  for (const auto& c : cases) {
    auto s = parse::parse_status_line(c.line);
    EXPECT_EQ(s.enabled, c.enabled) << c.line;
    EXPECT_EQ(s.configured, c.configured) << c.line;
    EXPECT_EQ(s.linked, c.linked) << c.line;
    EXPECT_EQ(s.detail, c.detail) << c.line;
  }
}

// Each row pairs raw output with the expected block, taken after escape sequences are stripped.
// The block runs from the first opening line to the last closing line, and is nullopt when no
// opener comes before a closer.
TEST(DiagnosticsParse, JsonBlockExtraction) {
  struct Case {
    std::string text;
    std::optional<std::string> block;
  } cases[] = {
      {"log line\n{\n  \"ok\": true\n}\ntrailer", "{\n  \"ok\": true\n}"},
      {"\x1b[32m{\"ok\":true}\x1b[0m\n", "{\"ok\":true}"},
      {"[1, 2]\n", std::nullopt},  // "[1, 2]" ends with "]" but is not exactly "]"
      {"[\n1\n]", std::nullopt},   // "[" alone does not open
      {"[1,\n2\n]", "[1,\n2\n]"},
      {"  [{\"a\":1},\n  {\"b\":2}\n ],", "  [{\"a\":1},\n  {\"b\":2}\n ],"},
      {"}\n{", std::nullopt},  // the last closer comes before the first opener
      {"no json here", std::nullopt},
      {"", std::nullopt},
      {"{\n\x1b[1;31", std::nullopt},  // an unfinished sequence eats the rest
      {"a\x1bX{\"x\":1}", std::nullopt},  // lone escape removed, "X" stays
      {"\x1bX\n{\"x\":1}\x1b", "{\"x\":1}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse::extract_json_block(c.text), c.block) << json(c.text).dump();
  // Complete sequences go with their final letter and a trailing lone escape is dropped. An
  // unfinished sequence swallows everything to the end, which gives the empty string.
  EXPECT_EQ(parse::strip_escape_sequences("a\x1b[1;31mred\x1b[0m\x1b"), "ared");
  EXPECT_EQ(parse::strip_escape_sequences("\x1b[1;31"), "");
}

// A found JSON object counts as sent when ok or success is JSON true (a string does not count). It
// also counts when it has a messageId of any value, or when the same holds inside payload or
// payload.result. A found block that does not parse or is not an object counts as failed. Without
// a block the text decides: FAILED or Error marks failure, and anything else, empty output
// included, counts as sent.
TEST(DiagnosticsParse, SendVerdict) {
  struct Case {
    const char* output;
    bool sent;
  } cases[] = {
      {"{\"ok\": true}", true},
      {"{\"ok\": false}", false},
      {"{\"ok\": \"true\"}", false},
      {"{\"success\": true}", true},
      {"{\"messageId\": null}", true},
      {"{\"payload\": {\"ok\": true}}", true},
      {"{\"payload\": {\"messageId\": 7}}", true},
      {"{\"payload\": {\"result\": {\"messageId\": \"m1\"}}}", true},
      {"{\"payload\": {\"result\": 5}}", false},
      {"Sending...\n{\n \"ok\": true\n},", false},  // a closing "}," does not parse
      {"[\n{\"ok\": true}\n]", false},               // not an object
      {"[{\"ok\": true}]", true},  // no block ("]" closes only alone): the words decide
      {"{ not json }", false},
      {"Message FAILED", false},
      {"Error: no route", false},
      {"sent to 12345", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse::send_succeeded(c.output), c.sent) << c.output;
}

// Only the phrase "config invalid" in that word order is caught; the reversed wording passes.
TEST(DiagnosticsParse, DoctorAndAiOutput) {
  EXPECT_TRUE(parse::doctor_output_invalid("config invalid: x"));
  EXPECT_FALSE(parse::doctor_output_invalid("Invalid config"));

  // The filter drops lines containing ExperimentalWarning (with that exact case), strips \r and
  // outer blank lines, and keeps blank lines inside the text. The failure check then looks for the
  // markers these rows show in the filtered text.
  struct Case {
    const char* output;
    const char* filtered;
    bool failed;
  } cases[] = {
      {"OK\n", "OK", false},
      {"(node:1) ExperimentalWarning: x\r\nOK\r\n", "OK", false},
      {"(node) ExperimentalWarning: a\nExperimentalWarning b\n", "", false},
      {"", "", false},
      {"a\n\nb", "a\n\nb", false},
      {"TypeError happened", "TypeError happened", true},
      {"HTTP 401 Unauthorized", "HTTP 401 Unauthorized", true},
      {"id 14035", "id 14035", true},
      {"experimentalwarning stays", "experimentalwarning stays", false},
  };
  for (const auto& c : cases) {
    std::string filtered = parse::filter_ai_output(c.output);
    EXPECT_EQ(filtered, c.filtered) << c.output;
    EXPECT_EQ(parse::ai_output_failed(filtered), c.failed) << c.output;
  }
}

// ---------------------------------------------------------------------------------------------
// Commands against the fake agent

class DiagnosticsCommands : public ::testing::Test {
 protected:
  // The cached extended PATH is reset before and after each test, so a lookup made under one
  // test's HOME or PATH does not carry into the next. The sandbox node directory is created so
  // fake_node has somewhere to write.
  void SetUp() override {
    shell::reset_extended_path_cache_for_tests();
    scripts_ = home_.file("scripts");
    fs::create_directories(scripts_);
    fs::create_directories(home_.file(".veltrane/sandbox/node/bin"));
    log_ = home_.file("agent.log");
  }
  void TearDown() override { shell::reset_extended_path_cache_for_tests(); }

  // Links the fake agent at the path the sandbox reports, so the commands find it exactly where an
  // installed agent would be.
  void install_agent() {
    std::string bin = sandbox::get_sandbox_veltrane_path();
    fs::create_directories(fs::path(bin).parent_path());
    fs::create_symlink(test::fakes_dir() + "/veltrane", bin);
  }
  // Writes the canned reply for one lookup key: stdout, exit code, and stderr only when it is
  // non-empty. Keys are named after the leading arguments, as in "agent_--local",
  // "channels_status" and "message_send".
  void script(const std::string& key, const std::string& stdout_text, int code = 0,
              const std::string& stderr_text = "") {
    test::write_file(scripts_ + "/" + key + ".stdout", stdout_text);
    test::write_file(scripts_ + "/" + key + ".code", std::to_string(code));
    if (!stderr_text.empty()) test::write_file(scripts_ + "/" + key + ".stderr", stderr_text);
  }
  // Replaces the sandbox node with a shell script that prints the version padded with spaces, so
  // the commands' trimming is exercised.
  void fake_node(const std::string& version) {
    test::write_file(sandbox::get_sandbox_node_path(),
                     "#!/bin/sh\necho '  " + version + "  '\n", 0755);
  }
  // Reads the fake's log, one JSON object per line, and returns each call's argv. A missing log
  // means no calls were made.
  std::vector<json> calls() {
    std::vector<json> out;
    if (!fs::exists(log_)) return out;
    std::istringstream in(test::read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["argv"]);
    return out;
  }

  test::TempHome home_;
  std::string scripts_;
  std::string log_;
  // Both variables start unset for each test; use_fakes sets them only when a test asks for the
  // fake.
  test::ScopedEnv scripts_env_{"VELTRANE_FAKE_SCRIPTS", std::nullopt};
  test::ScopedEnv log_env_{"VELTRANE_FAKE_LOG", std::nullopt};
  // setenv copies the strings at call time, so a test that changes scripts_ must call this again
  // afterwards.
  void use_fakes() {
    ::setenv("VELTRANE_FAKE_SCRIPTS", scripts_.c_str(), 1);
    ::setenv("VELTRANE_FAKE_LOG", log_.c_str(), 1);
  }
};

// Without the agent there are four checks and the agent check fails. Once the agent, config file
// and env file exist, a fifth check carries the doctor's verdict.
TEST_F(DiagnosticsCommands, DoctorWithAndWithoutTheAgent) {
  use_fakes();
  fake_node("v22.12.0");
  {
    Value checks = *diagnostics::run_doctor();
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].dump(), R"({"name":"Veltrane 安装","passed":false,"message":"Veltrane 未安装","suggestion":"运行: npm install -g veltrane"})");
    EXPECT_EQ(checks[1].dump(), R"({"name":"Node.js","passed":true,"message":"v22.12.0","suggestion":null})");
    EXPECT_EQ(checks[2].dump(), R"({"name":"配置文件","passed":false,"message":"配置文件不存在","suggestion":"运行 veltrane 初始化配置"})");
    EXPECT_EQ(checks[3].dump(), R"({"name":"环境变量","passed":false,"message":"环境变量文件不存在","suggestion":"请配置 AI API Key"})");
  }
  install_agent();
  test::write_file(sandbox::get_config_file_path(), "{}");
  test::write_file(sandbox::get_env_file_path(), "");
  struct Case {
    std::string output;
    int code;
    bool passed;
    std::string message;
  } cases[] = {
      {"All good\nInvalid entries: 0\n", 0, true, "All good\nInvalid entries: 0\n"},
      {"config invalid\n", 0, false, "config invalid\n"},
      {"partial\n", 2, false, "partial"},
  };
  // The check passes only on exit code 0 without the invalid phrase. The message is the raw output
  // on exit 0, and is trimmed otherwise ("partial\n" becomes "partial").
  for (const auto& c : cases) {
    script("doctor", c.output, c.code);
    Value checks = *diagnostics::run_doctor();
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[0]["passed"], true);
    EXPECT_EQ(checks[2]["message"], "配置文件存在: " + sandbox::get_config_file_path());
    EXPECT_EQ(checks[3]["message"], "环境变量文件存在: " + sandbox::get_env_file_path());
    EXPECT_EQ(checks[4]["name"], "Veltrane Doctor");
    EXPECT_EQ(checks[4]["passed"], c.passed) << c.output;
    EXPECT_EQ(checks[4]["message"], c.message);
    EXPECT_EQ(checks[4]["suggestion"], nullptr);
  }
}

// Pins the key order of the info object, and that config_dir follows the temporary HOME.
TEST_F(DiagnosticsCommands, SystemInfo) {
  use_fakes();
  install_agent();
  fake_node("v22.1.0");
  script("--version", "2026.1.5\n");
  Value info = *diagnostics::get_system_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "os_version", "arch", "veltrane_installed",
                                            "veltrane_version", "node_version", "config_dir"}));
  EXPECT_EQ(info["os"], "linux");
  EXPECT_TRUE(info["os_version"].is_string());
  EXPECT_FALSE(info["arch"].get<std::string>().empty());
  EXPECT_EQ(info["veltrane_installed"], true);
  EXPECT_EQ(info["veltrane_version"], "2026.1.5\n");  // line end kept
  EXPECT_EQ(info["node_version"], "v22.1.0");         // trimmed
  EXPECT_EQ(info["config_dir"], home_.path() + "/.veltrane");
}

// Without the agent the call still returns a value, carrying an error text instead of failing. In
// the rows, filtered stdout becomes the response on success. Failing output or a non-zero exit
// gives an error, with stdout and stderr joined by one newline ("no key" and "boom\n" become "no
// key\nboom").
TEST_F(DiagnosticsCommands, AiConnection) {
  use_fakes();
  EXPECT_EQ((*diagnostics::test_ai_connection())["error"],
            "找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");
  install_agent();
  struct Case {
    std::string output;
    int code;
    json expected;  // success, response, error
  } cases[] = {
      {"(node:9) ExperimentalWarning: fetch\nOK\n", 0, {true, "OK", nullptr}},
      {"ExperimentalWarning only\n", 0, {true, "", nullptr}},
      {"", 0, {true, "", nullptr}},
      {"Request failed: 403\n", 0, {false, nullptr, "Request failed: 403"}},
      {"apiError\n", 0, {false, nullptr, "apiError"}},
      {"no key", 1, {false, nullptr, "no key\nboom"}},
  };
  for (const auto& c : cases) {
    script("agent_--local", c.output, c.code, c.code ? "boom\n" : "");
    Value r = *diagnostics::test_ai_connection();
    EXPECT_EQ(r["success"], c.expected[0]) << c.output;
    EXPECT_EQ(r["provider"], "current");
    EXPECT_EQ(r["model"], "default");
    // The value is passed through its text into json, so it can be compared with the expected
    // json, nulls included.
    EXPECT_EQ(json::parse(r["response"].dump()), c.expected[1]) << c.output;
    EXPECT_EQ(json::parse(r["error"].dump()), c.expected[2]) << c.output;
    EXPECT_TRUE(r["latency_ms"].is_number_unsigned());
  }
  // The probe sends a fixed message to a fixed recipient through agent --local.
  EXPECT_EQ(calls().back(), json({"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"}));
}

// The status text is shared, and each row sets its own env file and send reply. A send happens
// only where the env file defines the channel's recipient variable; other channels are checked but
// not sent to.
TEST_F(DiagnosticsCommands, ChannelTest) {
  use_fakes();
  install_agent();
  const std::string status =
      "Gateway: ok\n"
      "- Telegram default (enabled, configured): bot @vh_bot\n"
      "- Discord: enabled, not configured\n"
      "- Slack: configured, linked\n"
      "- DingTalk configured\n"
      "- QQ Bot: enabled, configured\n";
  struct Case {
    std::string channel;
    std::string status;  // empty: the status run fails
    std::string env;
    std::string send_output;
    json expected;  // success, message, error
  } cases[] = {
      {"telegram", status, "export VELTRANE_TELEGRAM_USERID=\"42\"\n", "{\"payload\":{\"result\":{\"messageId\":1}}}",
       {true, "telegram 测试消息已发送 (bot @vh_bot)", nullptr}},
      {"Telegram", status, "", "", {true, "Telegram 状态正常 (bot @vh_bot) - 请配置 VELTRANE_TELEGRAM_USERID", nullptr}},
      {"discord", status, "", "", {false, "discord 未配置", "请运行: veltrane channels add --channel discord"}},
      {"slack", status, "export VELTRANE_SLACK_TESTCHANNELID=\"C1\"\n", "{\"ok\": false}",
       {false, "slack 消息发送失败", "{\"ok\": false}"}},
      {"ddingtalk", status, "", "", {true, "ddingtalk 状态正常 (已配置)", nullptr}},
      {"qqbot", status, "", "", {true, "qqbot 状态正常 (enabled, configured)", nullptr}},
      {"whatsapp", status, "", "", {false, "whatsapp 未连接", "无法解析 whatsapp 的状态"}},
      {"discord", "{\"channels\": {\"discord\": {\"configured\": true, \"linked\": false}}}",
       "export VELTRANE_DISCORD_TESTCHANNELID=\"\"\n", "Send FAILED\n", {false, "discord 消息发送失败", "Send FAILED\n"}},
      {"wecom", "{\"channels\": {\"wecom\": {\"configured\": \"yes\"}}}", "", "", {false, "wecom 未连接", "无法解析 wecom 的状态"}},
      {"slack", "", "", "", {false, "slack 未连接", "命令执行失败: status broke"}},
  };
  // A row with an empty status makes the status run exit 1 with stderr text, which shows up in the
  // error.
  for (const auto& c : cases) {
    if (c.status.empty())
      script("channels_status", "", 1, "status broke\n");
    else
      script("channels_status", c.status);
    test::write_file(sandbox::get_env_file_path(), c.env);
    script("message_send", c.send_output);
    // The log is removed so calls() sees only this row's invocations: the status run, plus the
    // send when there is one.
    fs::remove(log_);
    Value r = *diagnostics::test_channel(c.channel);
    EXPECT_EQ(r.dump(), Value({{"success", c.expected[0]}, {"channel", c.channel},
                               {"message", c.expected[1]}, {"error", c.expected[2]}})
                            .dump());
    // A recipient variable set to the empty string still leads to a send, as the JSON-status row
    // shows.
    bool sends = !c.send_output.empty();
    ASSERT_EQ(calls().size(), sends ? 2u : 1u) << c.channel;
    if (sends) {
      json send = calls()[1];
      // The send argv has nine entries: the subcommand pair, --channel with the lowercase channel,
      // a flag with the recipient, a flag with the text, and --json. The text ends in a timestamp
      // to the second.
      ASSERT_EQ(send.size(), 9u);
      EXPECT_EQ(send[2], "--channel");
      EXPECT_EQ(send[3], c.channel);
      EXPECT_EQ(send[8], "--json");
      std::string text = send[7];
      EXPECT_TRUE(std::regex_match(
          text, std::regex("🤖 Veltrane 测试消息\n\n✅ 连接成功！\n⏰ \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
          << text;
    }
  }
  // A channel written in capitals is sent as lower case.
  test::write_file(sandbox::get_env_file_path(), "export VELTRANE_TELEGRAM_USERID=\"42\"\n");
  script("channels_status", status);
  script("message_send", "sent\n");
  fs::remove(log_);
  // The message keeps the channel's spelling, while the argv carries the lowercase name and the
  // recipient read from the env file.
  Value r = *diagnostics::test_channel("TeleGram");
  EXPECT_EQ(r["message"], "TeleGram 测试消息已发送 (bot @vh_bot)");
  EXPECT_EQ(calls()[1][3], "telegram");
  EXPECT_EQ(calls()[1][5], "42");
}

// ---------------------------------------------------------------------------------------------
// WhatsApp login terminal

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The home path holds a single quote, double quotes and $(x). The login script finds the agent and
// the env file only if it quotes these paths correctly.
TEST_F(DiagnosticsCommands, ChannelLoginScriptIsPrivateQuotedAndRunsTheFoundAgent) {
  // A home whose path needs quoting in a shell script.
  std::string odd_home = home_.path() + "/it's a \"home\" $(x)";
  fs::create_directories(odd_home);
  test::ScopedEnv home("HOME", odd_home);
  // scripts_ moves under the new HOME before use_fakes, so the exported variable points at the
  // directory the canned replies are written to.
  scripts_ = odd_home + "/scripts";
  fs::create_directories(scripts_);
  use_fakes();
  install_agent();
  test::write_file(sandbox::get_env_file_path(), "export VELTRANE_FROM_ENV=\"1\"\n");

  // A private TMPDIR keeps the script where the test can inspect it. The fake gnome-terminal comes
  // first on PATH, so no real terminal is chosen.
  test::TempDir tmp, bin;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path());
  fs::create_symlink(test::fakes_dir() + "/fake-terminal", bin.path() + "/gnome-terminal");
  test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  std::string term_log = home_.file("terminal.log");
  test::ScopedEnv term("FAKE_TERMINAL_LOG", term_log);
  // Makes the fake agent log the value of VELTRANE_FROM_ENV, which shows whether the script
  // sourced the env file.
  test::ScopedEnv record("VELTRANE_FAKE_RECORD_ENV", "VELTRANE_FROM_ENV");

  // The channel name is matched case-sensitively here: "WhatsApp" is refused, while "whatsapp"
  // starts the wizard.
  EXPECT_EQ(diagnostics::start_channel_login("WhatsApp").error(), "不支持 WhatsApp 的登录向导");
  auto answer = diagnostics::start_channel_login("whatsapp");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "已在新终端窗口中启动 WhatsApp 登录，请查看弹出的终端窗口并扫描二维码");
  // The terminal's log appears only after the call has returned, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(term_log); }));

  std::string record_text = test::read_file(term_log);
  std::smatch m;
  // The fake records the terminal name, each argument and the script's permission bits; mode 700
  // means only the owner may read, write or run it.
  ASSERT_TRUE(std::regex_search(record_text, m,
                                std::regex("name=gnome-terminal\narg=--\narg=(.*)\nmode=700\n")))
      << record_text;
  std::string script_path = m[1];
  // The script sits directly in TMPDIR under a name other than the fixed one, so repeated logins
  // do not share a path.
  EXPECT_EQ(fs::path(script_path).parent_path(), fs::path(tmp.path()));
  EXPECT_NE(script_path, tmp.path() + "/veltrane_whatsapp_login.sh");
  // The fake keeps a copy of the script, because the script deletes itself after running.
  std::string script = test::read_file(term_log + ".script");
  EXPECT_EQ(script.rfind("#!/bin/bash\n", 0), 0u);
  EXPECT_NE(script.find("echo \"📱 WhatsApp 登录向导\"\n"), std::string::npos);
  EXPECT_NE(script.find("read -p \"按回车键关闭...\"\n"), std::string::npos);

  // The script ran the agent the program found, with the env file sourced, and removed itself.
  auto c = calls();
  // On failure the fake's run transcript is printed, to show why the script did not call the agent
  // as expected.
  ASSERT_EQ(c.size(), 2u) << test::read_file(term_log + ".run");
  EXPECT_EQ(c[0], json({"plugins", "enable", "whatsapp"}));
  EXPECT_EQ(c[1], json({"channels", "login", "--channel", "whatsapp", "--verbose"}));
  // The last log record is cut from the final {"argv" onward, so its env map can be read.
  json last = json::parse(test::read_file(log_).substr(test::read_file(log_).rfind("{\"argv\"")));
  EXPECT_EQ(last["env"]["VELTRANE_FROM_ENV"], "1");
  EXPECT_FALSE(fs::exists(script_path));

  // A second request gets a new file of its own.
  fs::remove(term_log);
  ASSERT_TRUE(diagnostics::start_channel_login("whatsapp"));
  ASSERT_TRUE(eventually([&] { return fs::exists(term_log); }));
  // The second request must not reuse the first script's path.
  EXPECT_EQ(test::read_file(term_log).find(script_path), std::string::npos);
}

// A PATH holding only the terminals a test links there and the few tools the fakes use, so no
// terminal installed on this machine is ever started.
std::string terminal_path(const std::string& bin, const std::vector<std::string>& terminals,
                          const std::string& real_dir = "") {
  // Links each helper tool into bin once from /usr/bin:/bin, then links each named terminal either
  // to the fake or to the real binary in real_dir.
  for (const char* tool : {"bash", "basename", "cat", "cp", "mv", "rm", "sleep", "stat"}) {
    std::optional<std::string> found = find_in_path(tool, "/usr/bin:/bin");
    if (found && !fs::exists(bin + "/" + tool)) fs::create_symlink(*found, bin + "/" + tool);
  }
  for (const std::string& t : terminals)
    fs::create_symlink(real_dir.empty() ? test::fakes_dir() + "/fake-terminal" : real_dir + "/" + t,
                       bin + "/" + t);
  return bin;
}

// True when any logged call is the login command itself rather than the plugin step before it.
bool login_ran(const std::vector<json>& calls) {
  for (const json& c : calls)
    if (c == json({"channels", "login", "--channel", "whatsapp", "--verbose"})) return true;
  return false;
}

// Each terminal is started in the form it accepts; the answer is success only once the script
// runs, a terminal that fails or sits idle is followed by the next, and no script stays behind.
TEST_F(DiagnosticsCommands, ChannelLoginStartsTheScriptInTheFirstTerminalThatRunsIt) {
  // The two possible answers: started when a terminal runs the script, and the manual-run hint
  // otherwise.
  const std::string started = "已在新终端窗口中启动 WhatsApp 登录，请查看弹出的终端窗口并扫描二维码";
  const std::string none = "无法启动终端，请手动运行: veltrane channels login --channel whatsapp";
  const std::vector<std::string> all = {"gnome-terminal", "xfce4-terminal", "konsole", "xterm"};
  struct Case {
    const char* label;
    std::vector<std::string> present;
    const char* broken;  // fail at once, as without a display
    const char* idle;    // keep running without starting the script
    const char* tmpdir;  // "" a usable one, else "missing", "file", "shared" or "others": /tmp is used
    const char* winner;  // "" when none runs the script
    const char* option;  // what the winner was given before the script
    const char* events;  // what each fake did, in order
  };
  // The winning option shows the form each terminal is given: gnome-terminal gets --,
  // xfce4-terminal gets -x, and konsole and xterm get -e. The event lists show the order tried:
  // gnome-terminal, xfce4-terminal, konsole, xterm. The unusable TMPDIR variants all expect /tmp.
  const Case cases[] = {
      {"xterm refuses --", {"xterm"}, "", "", "", "xterm", "-e", "xterm ran\n"},
      {"xfce4-terminal ignores --", {"xfce4-terminal", "xterm"}, "", "", "", "xfce4-terminal",
       "-x", "xfce4-terminal ran\n"},
      {"konsole", {"konsole"}, "", "", "", "konsole", "-e", "konsole ran\n"},
      {"gnome-terminal exits and its server runs the script", all, "", "", "",
       "gnome-terminal", "--", "gnome-terminal ran\n"},
      {"broken and idle terminals are passed over", all, "gnome-terminal konsole",
       "xfce4-terminal", "", "xterm", "-e",
       "gnome-terminal broken\nxfce4-terminal bare\nxfce4-terminal stopped\nkonsole broken\n"
       "xterm ran\n"},
      {"TMPDIR missing", {"xterm"}, "", "", "missing", "xterm", "-e", "xterm ran\n"},
      {"TMPDIR is a file", {"xterm"}, "", "", "file", "xterm", "-e", "xterm ran\n"},
      {"TMPDIR writable by all, not sticky", {"xterm"}, "", "", "shared", "xterm", "-e", "xterm ran\n"},
      {"TMPDIR of another user", {"xterm"}, "", "", "others", "xterm", "-e", "xterm ran\n"},
      {"all broken", all, "gnome-terminal xfce4-terminal konsole xterm", "", "", "", "",
       "gnome-terminal broken\nxfce4-terminal broken\nkonsole broken\nxterm broken\n"},
      {"none installed", {}, "", "", "", "", "", ""},
  };
  use_fakes();
  install_agent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log_);
    test::TempDir tmp, bin;
    // Builds the TMPDIR variant the row names: a missing path, a plain file, a directory writable
    // by all without the sticky bit, or one owned by another user.
    std::string tmpdir = *c.tmpdir ? tmp.path() + "/" + c.tmpdir : tmp.path();
    if (std::string(c.tmpdir) == "file") test::write_file(tmpdir, "");
    if (std::string(c.tmpdir) == "shared") {
      fs::create_directory(tmpdir);
      fs::permissions(tmpdir, fs::perms::all);
    }
    if (std::string(c.tmpdir) == "others") {
      fs::create_directory(tmpdir);
      if (::chown(tmpdir.c_str(), 65534, 65534) != 0) continue;  // only root can give it away
    }
    test::ScopedEnv tmp_env("TMPDIR", tmpdir);
    test::ScopedEnv path("PATH", terminal_path(bin.path(), c.present));
    // The log name carries the row index, so each row reads only its own terminal's records.
    std::string term_log = home_.file(fmt::format("terminal-{}.log", &c - cases));
    test::ScopedEnv term("FAKE_TERMINAL_LOG", term_log);
    test::ScopedEnv broken("FAKE_TERMINAL_BROKEN", std::string(c.broken));
    test::ScopedEnv idle("FAKE_TERMINAL_IDLE", std::string(c.idle));

    auto answer = diagnostics::start_channel_login("whatsapp");
    // A refusal comes back on the error side, so both sides are compared against the one expected
    // text.
    EXPECT_EQ(answer ? answer->get<std::string>() : answer.error(), *c.winner ? started : none);
    if (*c.winner) {
      EXPECT_TRUE(eventually([&] { return fs::exists(term_log); })) << "no terminal ran the script";
      std::string record = fs::exists(term_log) ? test::read_file(term_log) : "";
      std::string head = fmt::format("name={}\narg={}\narg=", c.winner, c.option);
      EXPECT_EQ(record.rfind(head, 0), 0u) << record;
      if (record.rfind(head, 0) == 0) {
        // The script path is the rest of the first line after the option.
        std::string script = record.substr(head.size(), record.find('\n', head.size()) - head.size());
        // A usable TMPDIR receives the script; every unusable variant sends it to /tmp.
        EXPECT_EQ(fs::path(script).parent_path(),
                  fs::path(*c.tmpdir ? std::string("/tmp") : tmpdir));
        EXPECT_FALSE(fs::exists(script));
      }
      EXPECT_TRUE(login_ran(calls()));
    } else {
      EXPECT_FALSE(login_ran(calls()));
    }
    std::string events = fs::exists(term_log + ".events") ? test::read_file(term_log + ".events") : "";
    EXPECT_EQ(events, c.events);
    // The leftover check runs only for the usable TMPDIR, since the other variants put the test's
    // own file or directory there.
    if (!*c.tmpdir) {
      EXPECT_TRUE(fs::is_empty(tmp.path()));  // no script left behind
    }
  }
}

// The real xterm on an X server of our own: the login really runs in it.
TEST_F(DiagnosticsCommands, ChannelLoginRunsInARealXterm) {
  // Xvfb and xterm are looked up on the inherited PATH before the test replaces it; the test is
  // skipped without them.
  std::string inherited = get_env("PATH").value_or("/usr/bin:/bin");
  std::optional<std::string> xvfb = find_in_path("Xvfb", inherited);
  std::optional<std::string> xterm = find_in_path("xterm", inherited);
  if (!xvfb || !xterm) {
    GTEST_SKIP() << "needs Xvfb and xterm installed";
  }

  ProcessOptions server_options;
  server_options.program = *xvfb;
  // -displayfd 1 makes the server print its display number on stdout once it is ready, and
  // -nolisten tcp keeps it off the network.
  server_options.args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
  Result<PipedChild> server = spawn_piped(server_options);
  ASSERT_TRUE(server) << server.error();
  // Stops the server when the scope ends, including on an early assertion return, and waits for it
  // to exit.
  struct StopServer {
    PipedChild& child;
    ~StopServer() {  // the xterm goes with its display
      child.kill(SIGTERM);
      (void)child.wait();
    }
  } stop_server{*server};
  std::string display;
  // Reads until a full line arrives; an empty read means the server closed its output before
  // printing.
  while (display.find('\n') == std::string::npos) {
    Result<std::string> chunk = PipedChild::read_some(server->stdout_fd());
    ASSERT_TRUE(chunk && !chunk->empty()) << "Xvfb did not start";
    display += *chunk;
  }
  // The printed number becomes the DISPLAY value, so "99\n" gives ":99".
  display = ":" + display.substr(0, display.find('\n'));

  use_fakes();
  install_agent();
  test::TempDir tmp, bin;
  test::ScopedEnv tmp_env("TMPDIR", tmp.path());
  test::ScopedEnv display_env("DISPLAY", display);
  // Only the real xterm is linked, from its own directory, beside the helper tools.
  test::ScopedEnv path("PATH", terminal_path(bin.path(), {"xterm"},
                                             fs::path(*xterm).parent_path().string()));
  auto answer = diagnostics::start_channel_login("whatsapp");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "已在新终端窗口中启动 WhatsApp 登录，请查看弹出的终端窗口并扫描二维码");
  EXPECT_TRUE(eventually([&] { return login_ran(calls()); }));
  // The script removed itself once the login had run.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Without the agent the call fails before any terminal is looked for. With the agent but an empty
// PATH no terminal is found, and the manual-run hint is returned.
TEST_F(DiagnosticsCommands, ChannelLoginFailures) {
  use_fakes();
  test::TempDir tmp, bin;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path());
  test::ScopedEnv path("PATH", bin.path());
  EXPECT_EQ(diagnostics::start_channel_login("whatsapp").error(),
            "找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");
  install_agent();
  EXPECT_EQ(diagnostics::start_channel_login("whatsapp").error(),
            "无法启动终端，请手动运行: veltrane channels login --channel whatsapp");
  EXPECT_TRUE(fs::is_empty(tmp.path()));  // no script left behind
}

}  // namespace
}  // namespace vh
