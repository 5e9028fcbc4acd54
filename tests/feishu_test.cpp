/*
 * Tests the interactive installer session: first the text helpers that spot selection prompts and
 * map key names to bytes, then whole runs against a fake program that SetUp copies over the
 * sandbox node path. The fake is steered by FEISHU_FAKE_* variables and records its stdin, argv
 * and env under fake/instN. Each test starts an install on the app's session, then polls with
 * eventually for those files or for emitted log and exit events. The checks cover the relayed
 * lines, the single exit event, the errors for a second start and for input with no installer, and
 * that a stopped installer ending late leaves the next one alone. TearDown stops the session,
 * releases every fake instance and waits for the installer threads.
 */
#include "commands/feishu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/process.h"
#include "support/test_env.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls every 10 ms until pred holds or the limit passes; the call after the deadline gives one
// last chance, so a condition that turns true during the final sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Yields empty until the fake instance has written the file, so polling predicates can compare
// before it exists.
std::string file_or_empty(const std::string& path) {
  return std::filesystem::exists(path) ? test::read_file(path) : std::string();
}

// The cases show the matching is by substring and case-sensitive: "robot" passes through "bot",
// while "roBot" and "Action" do not, and lowercase "action" does.
TEST(FeishuText, SelectionPromptNeedsAMarkAndAWord) {
  struct Case {
    const char* chunk;
    bool prompt;
  } cases[] = {
      {"? 请选择操作", true},
      {"? 请选择", false},
      {"请选择操作", false},
      {"Pick one (Use arrow keys)\n> next action", true},
      {"❯ 创建机器人", true},
      {"Is the robot ready?", true},  // "robot" holds "bot"
      {"Is the roBot ready?", false},
      {"What is the Action?", false},
      {"", false},
  };
  // Streaming the chunk names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(feishu::is_selection_prompt(c.chunk), c.prompt) << c.chunk;
}

// Only lowercase "enter", "up" and "down" are translated, to a line feed and the cursor-up and
// cursor-down escapes; "Enter", empty and non-ASCII text pass through unchanged.
TEST(FeishuText, InputMapping) {
  EXPECT_EQ(feishu::map_install_input("enter"), "\n");
  EXPECT_EQ(feishu::map_install_input("up"), "\x1b[A");
  EXPECT_EQ(feishu::map_install_input("down"), "\x1b[B");
  EXPECT_EQ(feishu::map_install_input("Enter"), "Enter");
  EXPECT_EQ(feishu::map_install_input(""), "");
  EXPECT_EQ(feishu::map_install_input("飞书 bot"), "飞书 bot");
}

class FeishuSession : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE turns writes to a closed pipe into EPIPE errors instead of killing the test;
  // the 20 ms answer delay keeps the automatic Enter quick enough for the polls.
  void SetUp() override {
    ignore_sigpipe();
    // The path cache is cleared so that the fresh temporary home's sandbox bin is picked up.
    shell::reset_extended_path_cache_for_tests();
    feishu::set_prompt_answer_delay_for_tests(20ms);
    resources_ = std::make_unique<test::TempDir>();
    // The package only has to exist at this path; the argv test checks that the path is passed on.
    test::write_file(resources_->path() + "/resources/larksuite-veltrane-lark-tools.tgz", "tgz");
    app_ = std::make_unique<test::FakeAppHandle>(resources_->path());
    fake_dir_ = home_.file("fake");
    std::filesystem::create_directories(fake_dir_);
    std::filesystem::create_directories(home_.file(".veltrane/sandbox/node/bin"));
    std::filesystem::copy_file(test::fakes_dir() + "/feishu-onboard-node",
                               sandbox::get_sandbox_node_path());
  }
  // Writing a release file for instances 1 to 4 lets any held fake end, and the wait keeps
  // installer threads from outliving app_.
  void TearDown() override {
    feishu::stop_feishu_install(session());
    for (int i = 1; i <= 4; ++i) test::write_file(inst(i) + "/release", "");
    EXPECT_TRUE(feishu::wait_for_installer_threads_for_tests(20s));
  }

  FeishuInstallSession& session() { return app_->feishu_session(); }
  // The nth started installer writes under instN, counting from 1.
  std::string inst(int n) const { return fake_dir_ + "/inst" + std::to_string(n); }
  std::string stdin_of(int n) const { return file_or_empty(inst(n) + "/stdin.bin"); }
  std::vector<json> logs() const { return app_->payloads("feishu-install-log"); }
  std::vector<json> exits() const { return app_->payloads("feishu-install-exit"); }
  // Searches for a substring in every log payload that is a string.
  bool logged(const std::string& text) const {
    for (const json& p : logs())
      if (p.is_string() && p.get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }

  test::TempHome home_;
  std::unique_ptr<test::TempDir> resources_;
  std::unique_ptr<test::FakeAppHandle> app_;
  std::string fake_dir_;
};

TEST_F(FeishuSession, RelaysOutputAnswersPromptAndWritesInputBytes) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "interactive");
  test::ScopedEnv code("FEISHU_FAKE_CODE", "0");

  // A null json result means the start succeeded.
  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  // The prompt is answered with exactly one line feed.
  ASSERT_TRUE(eventually([&] { return stdin_of(1) == "\n"; })) << stdin_of(1);

  // A start while an installer runs is refused.
  EXPECT_EQ(feishu::start_feishu_interactive_install(session(), *app_).error(), "安装进程已在运行中");

  for (const char* input : {"up", "down", "enter", "Enter", "", "飞书"})
    ASSERT_EQ(feishu::send_feishu_install_input(input, session()), json(nullptr)) << input;
  // The auto-answered line feed, then up, down and enter mapped, "Enter" sent raw, the empty input
  // adding nothing, and the Chinese text raw.
  const std::string expected = "\n\x1b[A\x1b[B\nEnter飞书";
  EXPECT_TRUE(eventually([&] { return stdin_of(1) == expected; })) << stdin_of(1);

  // Everything it printed arrives, invalid bytes shown as U+FFFD, the 100 KB flood included.
  ASSERT_TRUE(eventually([&] { return logged("DONE"); }));
  // Counts log events that are exactly 99 x's; the 1000 expected make up the flood, each as its
  // own line.
  auto flood_lines = [&] {
    int n = 0;
    for (const json& p : logs()) n += p == json(std::string(99, 'x'));
    return n;
  };
  EXPECT_TRUE(eventually([&] { return flood_lines() == 1000; })) << flood_lines();
  EXPECT_TRUE(logged("https://open.feishu.cn/app/cli_fake"));
  // EF BF BD is U+FFFD in UTF-8; the two lines expect one and two replacements.
  EXPECT_TRUE(logged("out \xEF\xBF\xBD end"));
  EXPECT_TRUE(logged("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
  // No exit yet: in interactive mode the fake keeps running until its input is closed.
  EXPECT_TRUE(exits().empty());

  // Stop closes its input; it ends on its own and the end is reported once.
  EXPECT_EQ(feishu::stop_feishu_install(session()), json(nullptr));
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }));
  EXPECT_EQ(exits()[0], json("安装完成"));
  EXPECT_EQ(feishu::send_feishu_install_input("enter", session()).error(), "没有正在运行的安装进程");
  // The instance directory is created only by a launched fake, so its absence proves the refused
  // start launched nothing.
  EXPECT_FALSE(std::filesystem::exists(inst(2)));  // the refused start started nothing

  // How it was started.
  std::string argv = test::read_file(inst(1) + "/argv");
  // The fake writes one argument per line: npm exec of the local package, then the onboard
  // command.
  EXPECT_EQ(argv, sandbox::get_sandbox_npm_path() + "\nexec\n-y\n--package\n" + resources_->path() +
                      "/resources/larksuite-veltrane-lark-tools.tgz\n--\nfeishu-plugin-onboard\n"
                      "install\n--verbose\n");
  std::string env = test::read_file(inst(1) + "/env");
  EXPECT_NE(env.find("FORCE_COLOR=1\nTERM=xterm\n"), std::string::npos) << env;
  // The sandbox node bin must lead PATH.
  EXPECT_NE(env.find("PATH=" + home_.path() + "/.veltrane/sandbox/node/bin:"), std::string::npos);
}

// An exit code of 0 yields the completion text; a nonzero code or a signal yields the
// abnormal-exit text.
TEST_F(FeishuSession, ExitTextsAndRestartAfterTheEnd) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  struct Case {
    const char* mode;
    const char* code;
    const char* message;
  } cases[] = {
      {"exit", "0", "安装完成"},
      {"exit", "3", "安装进程异常退出"},
      {"signal", "0", "安装进程异常退出"},
  };
  // Exit events accumulate across cases, so n is the count expected after each run.
  size_t n = 0;
  for (const auto& c : cases) {
    test::ScopedEnv mode("FEISHU_FAKE_MODE", c.mode);
    test::ScopedEnv code("FEISHU_FAKE_CODE", c.code);
    // Each start after the previous end is accepted again.
    ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr)) << c.mode;
    ++n;
    ASSERT_TRUE(eventually([&] { return exits().size() == n; })) << c.mode << c.code;
    EXPECT_EQ(exits().back(), json(c.message)) << c.mode << " " << c.code;
  }
  EXPECT_EQ(feishu::send_feishu_install_input("x", session()).error(), "没有正在运行的安装进程");
}

// In hold mode the fake stays until its release file appears, even after stop.
TEST_F(FeishuSession, OldInstallerEndingAfterStopLeavesTheNewSlotAlone) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "hold");
  test::ScopedEnv code("FEISHU_FAKE_CODE", "0");

  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  ASSERT_TRUE(eventually([&] { return stdin_of(1) == "\n"; }));
  ASSERT_EQ(feishu::stop_feishu_install(session()), json(nullptr));
  // The new start takes the slot while the first fake is still alive.
  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  ASSERT_TRUE(eventually([&] { return stdin_of(2) == "\n"; }));

  // The first installer prints one more prompt and ends while the second one runs.
  test::write_file(inst(1) + "/release", "");
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return logged("robot"); }));
  // If the old installer's late prompt were answered into the new slot, stdin_of(2) would gain a
  // second line feed before "x".
  std::this_thread::sleep_for(150ms);  // room for a wrong automatic Enter (delay is 20 ms)

  EXPECT_EQ(feishu::send_feishu_install_input("x", session()), json(nullptr));
  EXPECT_TRUE(eventually([&] { return stdin_of(2) == "\nx"; })) << stdin_of(2);
  // The second installer stays registered after the first one's exit.
  EXPECT_EQ(feishu::start_feishu_interactive_install(session(), *app_).error(), "安装进程已在运行中");

  test::write_file(inst(2) + "/release", "");
  ASSERT_TRUE(eventually([&] { return exits().size() == 2; }));
  EXPECT_EQ(feishu::send_feishu_install_input("x", session()).error(), "没有正在运行的安装进程");
}

TEST_F(FeishuSession, WriteToClosedInputIsAnErrorNotACrash) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  // This fake closes its stdin, so the write below meets EPIPE.
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "closed-stdin");

  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  ASSERT_TRUE(eventually([&] { return logged("请选择操作"); }));
  auto sent = feishu::send_feishu_install_input("abc", session());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "发送输入失败: Broken pipe (os error 32)");
  // The installer stays registered.
  EXPECT_EQ(feishu::send_feishu_install_input("abc", session()).error(), sent.error());
  test::write_file(inst(1) + "/release", "");
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }));
  EXPECT_EQ(exits()[0], json("安装完成"));
}

// Each event is one whole line, whatever the reads of the pipe were: a link across the 4096-byte
// boundary, a link and a character split by pauses of the installer, CR LF line ends, and a last
// line without a line feed (relayed at the end).
TEST_F(FeishuSession, OutputIsRelayedAsWholeLines) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "split");
  test::ScopedEnv code("FEISHU_FAKE_CODE", "0");

  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }));
  // Exactly three events: pipe reads and pauses never split a line or merge two.
  EXPECT_EQ(logs(), (std::vector<json>{
                        json(std::string(4090, 'p') + "https://open.feishu.cn/app/cli_long"),
                        json("Open https://open.feishu.cn/app/cli_split 飞书 fetching done"),
                        json("last line without end"),
                    }));
}

// A window that makes each line wait (it holds senders back while the page catches up): the
// installer is long gone when its last lines are relayed, yet the exit still comes after them.
TEST_F(FeishuSession, ExitWaitsForOutputStillBeingRelayed) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "lines");
  test::ScopedEnv lines("FEISHU_FAKE_LINES", "1500");
  test::ScopedEnv code("FEISHU_FAKE_CODE", "0");
  // Delays each log event by 2 ms, so 1500 lines take at least 3 s, which is past the moment the
  // fake has ended.
  struct SlowWindow final : AppHandle {
    explicit SlowWindow(test::FakeAppHandle& app) : app(app) {}
    void emit(const std::string& event, const nlohmann::json& payload) override {
      if (event == "feishu-install-log") std::this_thread::sleep_for(2ms);
      app.emit(event, payload);
    }
    Result<std::string> resolve_resource(const std::string& relative) override {
      return app.resolve_resource(relative);
    }
    FeishuInstallSession& feishu_session() override { return app.feishu_session(); }
    test::FakeAppHandle& app;
  } window(*app_);

  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), window), json(nullptr));
  bool ended = eventually([&] { return exits().size() == 1; }, 30s);
  // Must finish before window leaves scope, since installer threads refer to it.
  ASSERT_TRUE(feishu::wait_for_installer_threads_for_tests(30s));  // they hold `window`
  ASSERT_TRUE(ended);
  auto events = app_->events();
  // 1500 log lines plus one exit event, the exit last; index 1499 is the final log line.
  ASSERT_EQ(events.size(), 1501u);
  EXPECT_EQ(events.back(), std::make_pair(std::string("feishu-install-exit"), json("安装完成")));
  EXPECT_EQ(events[1499].second, json("line 1500"));
}

// A large input to an installer that does not read never holds up a stop: the stop answers at
// once and the waiting write gives up; without a stop the write gives up after its limit.
TEST_F(FeishuSession, LargeInputToAnInstallerThatDoesNotReadNeverBlocksTheStop) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  test::ScopedEnv mode("FEISHU_FAKE_MODE", "deaf");
  test::ScopedEnv code("FEISHU_FAKE_CODE", "0");
  // One MiB, so the write fills the pipe and waits.
  const std::string big(1 << 20, 'a');

  ASSERT_EQ(feishu::start_feishu_interactive_install(session(), *app_), json(nullptr));
  CommandResult timed_out;
  std::thread([&] { timed_out = feishu::send_feishu_install_input(big, session()); }).join();
  // Without a stop, the waiting write gives up with EAGAIN.
  EXPECT_EQ(timed_out.error(), "发送输入失败: Resource temporarily unavailable (os error 11)");

  std::atomic<bool> sent_done{false}, stop_done{false};
  CommandResult sent;
  std::thread sender([&] {
    sent = feishu::send_feishu_install_input(big, session());
    sent_done = true;
  });
  std::this_thread::sleep_for(200ms);  // let the write fill the pipe and wait
  std::thread stopper([&] {
    feishu::stop_feishu_install(session());
    stop_done = true;
  });
  // Both waits are bounded, so a hang shows as a failure rather than a stuck test.
  bool stopped = eventually([&] { return stop_done.load(); }, 3s);
  bool send_ended = eventually([&] { return sent_done.load(); }, 3s);
  test::write_file(inst(1) + "/release", "");  // lets a stuck stop finish either way
  stopper.join();
  sender.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(send_ended);
  // The stop closed the input, so the waiting write ends with EPIPE.
  EXPECT_EQ(sent.error(), "发送输入失败: Broken pipe (os error 32)");
  EXPECT_EQ(feishu::send_feishu_install_input("enter", session()).error(), "没有正在运行的安装进程");
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }));
}

TEST_F(FeishuSession, StartFailures) {
  test::ScopedEnv dir("FEISHU_FAKE_DIR", fake_dir_);
  // The current directory is empty and empty_app's resources point there, so no package can be
  // found.
  test::TempDir cwd;  // no development resources folder around
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());

  test::FakeAppHandle empty_app(cwd.path());
  EXPECT_EQ(feishu::start_feishu_interactive_install(empty_app.feishu_session(), empty_app).error(),
            "未找到本地飞书配置工具包 (larksuite-veltrane-lark-tools.tgz)，请确保 resources 目录完整");
  // A failed start leaves no installer in the session.
  EXPECT_EQ(empty_app.feishu_session().installer, nullptr);

  // Without the node program the spawn fails with ENOENT.
  std::filesystem::remove(sandbox::get_sandbox_node_path());
  EXPECT_EQ(feishu::start_feishu_interactive_install(session(), *app_).error(),
            "无法启动安装进程: No such file or directory (os error 2)");
  EXPECT_EQ(session().installer, nullptr);
  // Restores the working directory for later tests.
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace vh
