// Gateway service: start/stop/restart against real listener processes, status from /proc, the
// env-file loader and the log tail.
//
// Tests that use the gateway port 18789 re-run themselves inside a private network namespace
// (unshare -n, loopback up), so they never see or touch a gateway running on this machine, and
// parallel tests do not collide on the port. Where that is impossible they are skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/config.h"
#include "commands/registry.h"
#include "commands/service.h"
#include "core/log.h"
#include "core/process.h"
#include "support/env_file_cases.h"
#include "support/test_env.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh {
namespace {

using test::fakes_dir;
using test::read_file;
using test::ScopedEnv;
using test::TempHome;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- private network namespace --------------------------------------------------------------

constexpr const char* kNetnsMark = "VH_SERVICE_TEST_IN_NETNS";

bool in_private_netns() {
  const char* v = std::getenv(kNetnsMark);
  return v && std::string(v) == "1";
}

// Runs the current test again in a fresh network namespace and reports its outcome here.
void rerun_in_private_netns() {
  ProcessOptions probe{.program = "unshare", .args = {"-n", "true"}};
  auto can = run_capture(probe);
  if (!can || !can->status.success()) {
    GTEST_SKIP() << "needs a private network namespace (unshare -n, usually root): "
                 << (can ? can->err : can.error());
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ProcessOptions opts{
      .program = "unshare",
      .args = {"-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
               std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      .env = {{kNetnsMark, "1"}}};
  auto run = run_capture(opts);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;
  if (run->out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run->out;
}

#define IN_PRIVATE_NETNS()          \
  if (!in_private_netns()) {        \
    rerun_in_private_netns();       \
    return;                         \
  }

// ---- injected waits -------------------------------------------------------------------------

std::mutex g_sleep_mutex;
std::vector<long> g_sleeps;                   // every requested wait, in milliseconds
std::atomic<int> g_pause_ms{30};              // what a wait really lasts in a test
void (*g_on_sleep)(int nth) = nullptr;        // runs before the nth wait returns

void test_sleep(std::chrono::milliseconds d) {
  int nth;
  {
    std::lock_guard lock(g_sleep_mutex);
    g_sleeps.push_back(static_cast<long>(d.count()));
    nth = static_cast<int>(g_sleeps.size());
  }
  if (g_on_sleep) g_on_sleep(nth);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
}

std::vector<long> sleeps() {
  std::lock_guard lock(g_sleep_mutex);
  return g_sleeps;
}

// ---- helpers --------------------------------------------------------------------------------

// The system's python3 directly: a version-manager shim in front of it can cost seconds a start.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string wait_for_file(const std::string& path, int timeout_ms = 10000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (std::filesystem::exists(path)) return read_file(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

bool alive(pid_t pid) {
  // A reaped child is gone; a zombie still answers kill(0), so look at its state too.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z';
}

bool wait_dead(pid_t pid, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> log_lines_with(std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : log_capture_lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

size_t index_of_log(std::string_view needle) {
  auto lines = log_capture_lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return SIZE_MAX;
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(std::filesystem::path(sandbox::get_sandbox_veltrane_path()).parent_path());
    std::filesystem::create_symlink(fakes_dir() + "/veltrane", sandbox::get_sandbox_veltrane_path());
    std::filesystem::create_directories(scripts());
    {
      std::lock_guard lock(g_sleep_mutex);
      g_sleeps.clear();
    }
    g_on_sleep = nullptr;
    g_pause_ms = 30;
    service::set_sleep_function(&test_sleep);
    log_capture_start();
    log_capture_clear();
  }
  void TearDown() override {
    service::set_sleep_function(nullptr);
    g_on_sleep = nullptr;
    for (pid_t pid : owned_) ::kill(pid, SIGKILL);
  }

  std::string scripts() const { return home_.file("scripts"); }
  std::string logs_dir() const { return home_.file(".veltrane/logs"); }

  // The fake tool's `gateway --port 18789` runs this shell text and then the listener.
  void gateway_script(const std::string& before, const std::string& listener_args) {
    write_file(scripts() + "/gateway_--port_18789.sh",
               "#!/bin/sh\n" + before + "\nexec " + python() + " " + fakes_dir() + "/listener --port 18789 --ready-file " +
                   home_.file("gw.ready") + " " + listener_args + "\n",
               0755);
  }

  // The start's `nth` sleep lasts until the gateway listens, so the probe after it finds it.
  void gateway_ready_at_sleep(int nth) {
    static std::string ready;
    static int at;
    ready = home_.file("gw.ready");
    at = nth;
    g_on_sleep = [](int n) {
      if (n == at) wait_for_file(ready);
    };
  }

  // A listener (or client) started by the test itself, not through the service commands.
  pid_t start_listener(const std::vector<std::string>& args, const std::string& ready) {
    ProcessOptions opts{.program = python(), .args = {fakes_dir() + "/listener"}};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.args.push_back("--ready-file");
    opts.args.push_back(ready);
    auto pid = spawn_detached(opts, home_.file("listener.out"), home_.file("listener.err"));
    EXPECT_TRUE(pid.has_value()) << pid.error();
    if (!pid) return -1;
    owned_.push_back(*pid);
    EXPECT_EQ(wait_for_file(ready), std::to_string(*pid)) << read_file(home_.file("listener.err"));
    return *pid;
  }

  pid_t gateway_pid() {
    std::string text = wait_for_file(home_.file("gw.ready"));
    if (text.empty()) return -1;
    pid_t pid = std::stoi(text);
    owned_.push_back(pid);
    return pid;
  }

  std::vector<nlohmann::json> fake_calls() {
    std::vector<nlohmann::json> calls;
    std::ifstream in(home_.file("fake.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  TempHome home_;
  ScopedEnv scripts_env_{"VELTRANE_FAKE_SCRIPTS", home_.file("scripts")};
  ScopedEnv log_env_{"VELTRANE_FAKE_LOG", home_.file("fake.log")};
  std::vector<pid_t> owned_;
};

// ---- start ----------------------------------------------------------------------------------

TEST_F(GatewayTest, StartWhenSomethingAlreadyListensStartsNothing) {
  IN_PRIVATE_NETNS();
  start_listener({"--port", "18789"}, home_.file("pre.ready"));

  auto r = service::start_service();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "服务已在运行中");
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(logs_dir()));
}

// Fourth probe finds the gateway; it receives the env file (its own reader), the extended PATH,
// the configured gateway token, no stray descriptor, and appends its output to gateway.log.
TEST_F(GatewayTest, StartSucceedsOnFourthProbeWithTheGatewaysEnvironment) {
  IN_PRIVATE_NETNS();
  write_file(sandbox::get_env_file_path(),
             "export A=\"x\"\nB='y'\n# comment\n\nC=1=2\nA=z\nVELTRANE_GATEWAY_TOKEN=other\n"
             "PATH=/nowhere\nno equals sign\n");
  write_file(logs_dir() + "/gateway.log", "earlier line\n", 0644);
  ::chmod(logs_dir().c_str(), 0755);
  ScopedEnv token("VELTRANE_HELPER_GATEWAY_TOKEN", "configured-gateway-token-01");
  ScopedEnv record("VELTRANE_FAKE_RECORD_ENV", "A B C");
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the gateway
  ASSERT_EQ(::dup2(leak, 57), 57);
  ::close(leak);
  gateway_script("echo gateway says hello; [ -e /proc/$$/fd/57 ] && echo leaked >&2",
                 "--wait-file " + home_.file("go"));
  static std::string go;
  go = home_.file("go");
  static std::string ready;
  ready = home_.file("gw.ready");
  g_on_sleep = [](int nth) {
    if (nth != 4) return;
    write_file(go, "");
    wait_for_file(ready);
  };

  auto r = service::start_service();
  ::close(57);
  pid_t pid = gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已启动，PID: " + std::to_string(pid));
  EXPECT_THAT(sleeps(), ElementsAre(1000, 1000, 1000, 1000));
  EXPECT_THAT(log_lines_with("等待中..."), ElementsAre(HasSubstr("[服务] 等待中... (3秒)")));
  EXPECT_LT(index_of_log("等待中... (3秒)"), index_of_log("[服务] ✓ 启动成功 (4秒), PID: " + std::to_string(pid)));
  EXPECT_THAT(log_lines_with("[Shell] 已加载"), ElementsAre(HasSubstr("已加载 5 个环境变量")));

  auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"gateway", "--port", "18789"}));
  EXPECT_EQ(calls[0]["cwd"], sandbox::get_sandbox_app_dir());
  EXPECT_EQ(calls[0]["env"]["A"], "z");
  EXPECT_EQ(calls[0]["env"]["B"], "y");
  EXPECT_EQ(calls[0]["env"]["C"], "1=2");
  EXPECT_EQ(calls[0]["env"]["VELTRANE_GATEWAY_TOKEN"], "configured-gateway-token-01");
  EXPECT_EQ(calls[0]["env"]["PATH"], shell::get_extended_path());
  EXPECT_EQ(read_file(logs_dir() + "/gateway.log"), "earlier line\ngateway says hello\n");
  EXPECT_EQ(read_file(logs_dir() + "/gateway.err.log"), "");
  struct stat st;
  ASSERT_EQ(::stat(logs_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // left 0755 by whatever created it first
  ASSERT_EQ(::stat((logs_dir() + "/gateway.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(alive(pid));
}

// Every file shape with every value the env-file editor accepts, each pair under a key of its
// own in one file: after the saves, the real start hands the gateway exactly the saved values.
TEST_F(GatewayTest, GatewayReceivesWhatTheEnvEditorSaved) {
  IN_PRIVATE_NETNS();
  const auto& shapes = test::env_shapes();
  const auto& values = test::accepted_env_values();
  std::string file, names;
  std::vector<std::pair<std::string, std::string>> saved;
  for (size_t si = 0; si < shapes.size(); ++si) {
    if (!shapes[si].open_quote_lines.empty()) continue;  // its open quote would take the next shapes
    for (size_t vi = 0; vi < values.size(); ++vi) {
      std::string key = "K" + std::to_string(si) + "_" + std::to_string(vi);
      std::string chunk = test::with_key(shapes[si].before.value_or(""), key);
      if (!chunk.empty() && chunk.back() != '\n') chunk += '\n';
      file += chunk;
      saved.emplace_back(key, values[vi]);
      names += key + " ";
    }
  }
  write_file(sandbox::get_env_file_path(), file);
  for (const auto& [key, value] : saved) {
    auto r = config::save_env_value(key, value);
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error();
  }
  ScopedEnv record("VELTRANE_FAKE_RECORD_ENV", names);
  gateway_script("", "");
  gateway_ready_at_sleep(1);

  auto r = service::start_service();
  (void)gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& [key, value] : saved) {
    EXPECT_EQ(calls[0]["env"][key], value) << key;
    EXPECT_EQ(config::get_env_value(key).value(), value) << key;
  }
}

// Without the helper's own setting the gateway and every agent run get this install's secret,
// kept in its file.
TEST_F(GatewayTest, GatewayAndAgentRunsShareTheInstallsToken) {
  IN_PRIVATE_NETNS();
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  gateway_script("", "");
  gateway_ready_at_sleep(1);

  auto r = service::start_service();
  (void)gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(shell::run_veltrane_command(shell::agent_cli::version()).has_value());
  std::string token = read_file(sandbox::get_gateway_token_path());
  EXPECT_THAT(token, ::testing::MatchesRegex("[a-z]{27}"));
  auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"gateway", "--port", "18789"}));
  EXPECT_EQ(calls[0]["env"]["VELTRANE_GATEWAY_TOKEN"], token);
  EXPECT_EQ(calls[1]["env"]["VELTRANE_GATEWAY_TOKEN"], token);
}

// A gateway started before the install had its own secret keeps the old value. It is still
// found by its port; when the agent's own stop refuses the new value the signals stop it, and
// the restart hands the new gateway the install's secret.
TEST_F(GatewayTest, GatewayWithAnOlderTokenStillShowsStopsAndRestarts) {
  IN_PRIVATE_NETNS();
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  g_pause_ms = 150;
  pid_t old = start_listener({"--port", "18789"}, home_.file("old.ready"));
  write_file(scripts() + "/gateway_stop.stderr", "unauthorized: gateway token mismatch\n");
  write_file(scripts() + "/gateway_stop.code", "1");

  auto status = service::get_service_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["pid"], old);

  gateway_script("", "");
  static std::string fake_log, ready;
  fake_log = home_.file("fake.log");
  ready = home_.file("gw.ready");
  g_on_sleep = [](int) {
    if (read_file(fake_log).find("\"--port\"") != std::string::npos) wait_for_file(ready);
  };
  auto r = service::restart_service();
  pid_t pid = gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已启动，PID: " + std::to_string(pid));
  EXPECT_TRUE(wait_dead(old));
  EXPECT_THAT(log_lines_with("CLI 停止命令失败"), ElementsAre(HasSubstr("unauthorized: gateway token mismatch")));
  std::string token = read_file(sandbox::get_gateway_token_path());
  auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"gateway", "stop"}));
  EXPECT_EQ(calls[1]["argv"], nlohmann::json({"gateway", "--port", "18789"}));
  EXPECT_EQ(calls[1]["env"]["VELTRANE_GATEWAY_TOKEN"], token);
  EXPECT_EQ(token.size(), 27u);
}

TEST_F(GatewayTest, StartTimesOutAfterFifteenProbesAndLeavesTheChildRunning) {
  IN_PRIVATE_NETNS();
  gateway_script("echo $$ > " + home_.file("gw.pid"), "--wait-file " + home_.file("never"));

  auto r = service::start_service();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "服务启动超时（15秒），请检查 veltrane 日志");
  EXPECT_EQ(sleeps(), std::vector<long>(15, 1000));
  EXPECT_THAT(log_lines_with("等待中..."),
              ElementsAre(HasSubstr("(3秒)"), HasSubstr("(6秒)"), HasSubstr("(9秒)"),
                          HasSubstr("(12秒)"), HasSubstr("(15秒)")));
  EXPECT_EQ(log_lines_with("[服务] 等待超时，端口仍未监听").size(), 1u);
  pid_t child = std::stoi(wait_for_file(home_.file("gw.pid")));
  owned_.push_back(child);
  EXPECT_TRUE(alive(child));
}

// Without lsof on PATH the start still sees the gateway come up (the kernel is asked instead).
TEST_F(GatewayTest, StartWithoutLsofSeesTheGateway) {
  IN_PRIVATE_NETNS();
  (void)shell::get_extended_path();
  std::string bin = home_.file("bin");
  std::filesystem::create_directories(bin);
  ScopedEnv path("PATH", bin);
  ASSERT_FALSE(find_in_path("lsof", bin));
  gateway_script("", "");
  gateway_ready_at_sleep(2);

  auto r = service::start_service();
  pid_t pid = gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已启动，PID: " + std::to_string(pid));
  EXPECT_THAT(sleeps(), ElementsAre(1000, 1000));
}

// The kernel's answers (netlink and /proc/net) equal lsof's LISTEN-narrowed answer on the same
// sockets: IPv4 and IPv6 listeners, one socket shared by two processes, a client connected to
// the port (and the server's end of that connection), and a listener on another port.
TEST_F(GatewayTest, KernelProbesEqualLsof) {
  IN_PRIVATE_NETNS();
  using service::ProbeMethod;
  auto all_ways = [](uint16_t port) {
    std::vector<std::optional<std::vector<uint32_t>>> answers;
    for (auto m : {ProbeMethod::netlink, ProbeMethod::proc_net, ProbeMethod::lsof})
      answers.push_back(service::listening_pids(port, m));
    return answers;
  };
  auto expect_all = [&](const std::vector<uint32_t>& want, const char* when) {
    auto answers = all_ways(18789);
    const char* names[] = {"netlink", "proc_net", "lsof"};
    for (size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i].has_value()) << names[i] << " " << when;
      EXPECT_EQ(*answers[i], want) << names[i] << " " << when;
    }
    auto single = service::find_gateway_pid();
    if (want.empty()) {
      EXPECT_FALSE(single.has_value()) << when;
    } else {
      ASSERT_TRUE(single.has_value()) << when;
      EXPECT_THAT(want, ::testing::Contains(*single)) << when;
    }
    EXPECT_EQ(service::find_gateway_pids(), want) << when;
  };

  expect_all({}, "nothing listens");
  pid_t other = start_listener({"--port", "18790"}, home_.file("other.ready"));
  expect_all({}, "only another port");

  pid_t v6 = start_listener({"--port", "18789", "--host", "::1"}, home_.file("v6.ready"));
  expect_all({uint32_t(v6)}, "IPv6");
  pid_t client = start_listener({"--connect", "18789", "--host", "::1"}, home_.file("client.ready"));
  expect_all({uint32_t(v6)}, "IPv6 with a connected client");

  pid_t v4 = start_listener({"--port", "18789", "--fork-ready", home_.file("fork.ready")}, home_.file("v4.ready"));
  pid_t forked = std::stoi(wait_for_file(home_.file("fork.ready")));
  owned_.push_back(forked);
  std::vector<uint32_t> want{uint32_t(v6), uint32_t(v4), uint32_t(forked)};
  std::sort(want.begin(), want.end());
  expect_all(want, "IPv4 shared by two processes, and IPv6");

  // The single probe keeps answering with the PID it found while that one still listens.
  auto first = service::find_gateway_pid();
  ASSERT_TRUE(first.has_value());
  ::kill(static_cast<pid_t>(*first), SIGKILL);
  ASSERT_TRUE(wait_dead(static_cast<pid_t>(*first)));
  want.erase(std::find(want.begin(), want.end(), *first));
  expect_all(want, "after the first one ended");
  (void)other;
  (void)client;
}

// ---- stop and restart -----------------------------------------------------------------------

TEST_F(GatewayTest, StopKillsWhatIgnoresTerm) {
  IN_PRIVATE_NETNS();
  g_pause_ms = 150;
  pid_t gw = start_listener({"--port", "18789", "--ignore-term"}, home_.file("gw.ready"));

  auto r = service::stop_service();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已停止");
  EXPECT_THAT(sleeps(), ElementsAre(2000, 2000, 1000));
  std::string p = std::to_string(gw);
  EXPECT_THAT(log_lines_with("杀死进程"),
              ElementsAre(HasSubstr("PID: " + p + ", force: false"), HasSubstr("PID: " + p + ", force: true")));
  EXPECT_EQ(log_lines_with("[服务] ✓ 已强制停止").size(), 1u);
  EXPECT_TRUE(wait_dead(gw));
  EXPECT_EQ(fake_calls().at(0)["argv"], nlohmann::json({"gateway", "stop"}));
}

// The tool's own stop never answers: it is stopped at the bound with what it started, the
// signals bring the gateway down, and a second stop and a start asked meanwhile answer after it.
TEST_F(GatewayTest, StopWhoseToolNeverAnswersStillStopsAndFreesTheLock) {
  IN_PRIVATE_NETNS();
  // Long enough for the fake to start and write its PIDs on a busy machine.
  shell::set_quick_run_bound_for_tests(std::chrono::seconds(3));
  struct Restore {
    ~Restore() { shell::set_quick_run_bound_for_tests(std::chrono::milliseconds(0)); }
  } restore;
  std::string pids = home_.file("pids");
  ScopedEnv pids_env("VELTRANE_FAKE_PIDS", pids);
  write_file(scripts() + "/gateway_stop.hang", "");
  pid_t gw = start_listener({"--port", "18789"}, home_.file("gw.ready"));

  std::optional<CommandResult> first, second, start;
  ASSERT_TRUE(test::finishes_within(120, [&] {
    std::thread a([&] { first = service::stop_service(); });
    // The first stop holds the lock while its tool run hangs; then the other two ask.
    wait_for_file(pids);
    std::thread b([&] { second = service::stop_service(); });
    std::thread c([&] { start = service::start_service(); });
    a.join();
    b.join();
    c.join();
  }));
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ((*first)->get<std::string>(), "服务已停止");
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ((*second)->get<std::string>(), "服务已停止");
  ASSERT_FALSE(*start);
  EXPECT_EQ(start->error(), "服务启动超时（15秒），请检查 veltrane 日志");  // the fake gateway never listens
  EXPECT_TRUE(wait_dead(gw));
  const auto tool_stop_failed = HasSubstr(
      "[服务] CLI 停止命令失败: veltrane gateway stop 超过 3 秒没有响应，已停止, 将尝试物理杀死进程...");
  EXPECT_THAT(log_lines_with("CLI 停止命令失败"), ElementsAre(tool_stop_failed, tool_stop_failed));
  EXPECT_THAT(log_lines_with("残留进程"),
              ElementsAre(HasSubstr("发现 1 个残留进程监听端口 18789: [" + std::to_string(gw) + "]")));
  auto started = test::fake_hang_pids(pids);
  EXPECT_EQ(started.size(), 4u);  // two stops, each run with the child it started
  for (pid_t pid : started) EXPECT_TRUE(wait_dead(pid)) << pid;
}

// Without the tool only signals are left; a client connected to the port (a browser showing
// the dashboard) is not the gateway and survives.
TEST_F(GatewayTest, StopWithoutToolSignalsOnlyTheListener) {
  IN_PRIVATE_NETNS();
  g_pause_ms = 150;
  std::filesystem::remove(sandbox::get_sandbox_veltrane_path());
  pid_t gw = start_listener({"--port", "18789"}, home_.file("gw.ready"));
  pid_t client = start_listener({"--connect", "18789"}, home_.file("client.ready"));

  auto r = service::stop_service();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已停止");
  EXPECT_THAT(log_lines_with("CLI 停止命令失败"),
              ElementsAre("warning veltrane_helper::commands::service: [服务] CLI 停止命令失败: "
                          "找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装, 将尝试物理杀死进程..."));
  EXPECT_THAT(log_lines_with("残留进程"),
              ElementsAre(HasSubstr("发现 1 个残留进程监听端口 18789: [" + std::to_string(gw) + "]")));
  EXPECT_EQ(log_lines_with("[服务] ✓ 已停止").size(), 1u);
  EXPECT_THAT(sleeps(), ElementsAre(2000));  // no wait after a failed tool stop
  EXPECT_TRUE(wait_dead(gw));
  EXPECT_TRUE(alive(client));
}

TEST_F(GatewayTest, RestartWithNothingRunningStopsCleanlyThenStarts) {
  IN_PRIVATE_NETNS();
  gateway_script("", "");
  gateway_ready_at_sleep(3);  // the first readiness probe

  auto r = service::restart_service();
  pid_t pid = gateway_pid();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->get<std::string>(), "服务已启动，PID: " + std::to_string(pid));
  // 2 s after the tool's stop, 1 s between stop and start, then one probe.
  EXPECT_THAT(sleeps(), ElementsAre(2000, 1000, 1000));
  EXPECT_LT(index_of_log("[服务] 重启服务..."), index_of_log("[服务] 端口 18789 已无进程监听"));
  EXPECT_LT(index_of_log("[服务] 端口 18789 已无进程监听"), index_of_log("[服务] 启动服务..."));
}

// The whole three-step stop against scripted lsof and kill (the only programs on PATH, so no
// real process is ever signalled): the tool's stop, TERM, KILL, and the PIDs that survive.
TEST_F(GatewayTest, StopReportsWhatSurvivesKill) {
  (void)shell::get_extended_path();  // the agent itself keeps the usual PATH
  service::force_probe_method_for_tests(service::ProbeMethod::lsof);
  struct Restore {
    ~Restore() { service::force_probe_method_for_tests(std::nullopt); }
  } restore;
  std::string bin = home_.file("bin");
  write_file(bin + "/lsof", "#!/bin/sh\necho \"$*\" >> \"$HOME/lsof.calls\"\nprintf '4211\\n\\n4230\\n'\n", 0755);
  write_file(bin + "/kill", "#!/bin/sh\necho \"$*\" >> \"$HOME/kill.calls\"\nexit 1\n", 0755);
  ScopedEnv path("PATH", bin);

  auto r = service::stop_service();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "无法停止服务，仍有进程: [4211, 4230]");
  EXPECT_THAT(sleeps(), ElementsAre(2000, 2000, 1000));
  EXPECT_EQ(read_file(home_.file("kill.calls")), "-TERM 4211\n-TERM 4230\n-9 4211\n-9 4230\n");
  const std::string probe = "-nP -iTCP:18789 -sTCP:LISTEN -t\n";
  EXPECT_EQ(read_file(home_.file("lsof.calls")), probe + probe + probe);
  EXPECT_THAT(log_lines_with("残留进程"),
              ElementsAre(HasSubstr("[服务] 发现 2 个残留进程监听端口 18789: [4211, 4230]")));
  EXPECT_THAT(log_lines_with("存活"), ElementsAre(HasSubstr("[服务] 仍有 2 个进程存活，强制终止...")));
  EXPECT_LT(index_of_log("[服务] CLI 停止命令执行成功，等待进程退出..."), index_of_log("残留进程"));
}

// Calls that block for long (twenty restarts held in their wait between stop and start) never
// hold up the short calls through the dispatcher: those all answer meanwhile.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;

TEST_F(GatewayTest, LongCallsNeverHoldUpShortOnes) {
  IN_PRIVATE_NETNS();
  std::filesystem::remove(sandbox::get_sandbox_veltrane_path());  // the restarts end quickly after
  g_gate_open = false;
  g_on_sleep = [](int) {
    std::unique_lock lock(g_gate_mutex);
    g_gate_cv.wait(lock, [] { return g_gate_open; });
  };
  auto app = std::make_shared<test::FakeAppHandle>();
  std::mutex m;
  std::condition_variable cv;
  int long_answers = 0, short_answers = 0;
  const int long_calls = 20, short_calls = 60;
  for (int i = 0; i < long_calls; ++i)
    ASSERT_TRUE(dispatch_invoke("restart_service", nlohmann::json::object(), app, [&](CommandResult) {
      std::lock_guard lock(m);
      ++long_answers;
      cv.notify_all();
    }));
  for (int i = 0; i < short_calls; ++i) {
    const char* name = i % 3 == 0 ? "get_service_status" : i % 3 == 1 ? "get_config" : "get_logs";
    ASSERT_TRUE(dispatch_invoke(name, nlohmann::json::object(), app, [&](CommandResult) {
      std::lock_guard lock(m);
      ++short_answers;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return short_answers == short_calls; }))
        << short_answers << " of " << short_calls << " short calls answered";
    EXPECT_EQ(long_answers, 0);
  }
  {
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return long_answers == long_calls; }));
}

// ---- the background start without the port ---------------------------------------------------

// Log files that cannot be opened leave the gateway on the application's own streams; the
// gateway still starts.
TEST_F(GatewayTest, SpawnUsesTheApplicationsStreamsWhenTheLogsCannotBeOpened) {
  std::filesystem::create_directories(logs_dir() + "/gateway.log");
  std::filesystem::create_directories(logs_dir() + "/gateway.err.log");
  write_file(scripts() + "/gateway_--port_18789.sh", "#!/bin/sh\necho out-line\necho err-line >&2\n", 0755);
  std::string out_file = home_.file("app.out"), err_file = home_.file("app.err");

  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ::dup2(o, 1);
  ::dup2(e, 2);
  auto pid = service::spawn_gateway_process();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {o, e, saved_out, saved_err}) ::close(fd);

  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_TRUE(wait_dead(*pid));
  EXPECT_EQ(read_file(out_file), "out-line\n");
  EXPECT_THAT(read_file(err_file), HasSubstr("err-line\n"));
  EXPECT_THAT(read_file(err_file), Not(HasSubstr("out-line")));
}

// An agent installed outside the sandbox starts although the sandbox's app directory (its
// working directory) does not exist yet.
TEST_F(GatewayTest, SpawnCreatesTheWorkingDirectoryForAnAgentOutsideTheSandbox) {
  std::filesystem::remove_all(sandbox::get_sandbox_app_dir());
  std::string tool = home_.file(".npm-global/bin/veltrane");
  std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
  std::filesystem::create_symlink(fakes_dir() + "/veltrane", tool);
  write_file(scripts() + "/gateway_--port_18789.sh", "#!/bin/sh\npwd\n", 0755);

  auto pid = service::spawn_gateway_process();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_TRUE(wait_dead(*pid));
  EXPECT_EQ(read_file(logs_dir() + "/gateway.log"), sandbox::get_sandbox_app_dir() + "\n");
}

// A FIFO in place of gateway.log (read or not) must not hold up the start, nor take the
// gateway's output: the gateway still starts, that stream goes where the application's own
// goes, with a warning; the other stream is written to its file as usual. Run in a child with
// an alarm, so a start that blocks fails the test instead of hanging it.
TEST_F(GatewayTest, SpawnLeavesALogPathThatIsNoRegularFileAlone) {
  for (bool read_end_open : {false, true}) {
    SCOPED_TRACE(read_end_open ? "FIFO with a reader" : "FIFO without a reader");
    std::filesystem::remove_all(logs_dir());
    std::filesystem::create_directories(logs_dir());
    std::string fifo = logs_dir() + "/gateway.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(scripts() + "/gateway_--port_18789.sh", "#!/bin/sh\necho out-line\necho err-line >&2\n", 0755);
    std::string out_file = home_.file("app.out");
    std::filesystem::remove(out_file);

    EXPECT_TRUE(test::in_child_with_watchdog(
        [&] {
          int reader = read_end_open ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
          int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
          ::dup2(o, 1);
          log_capture_clear();
          auto pid = service::spawn_gateway_process();
          bool ok = pid.has_value() && wait_dead(*pid);
          if (reader >= 0) {
            char buf[64];
            ok = ok && ::read(reader, buf, sizeof buf) <= 0;  // nothing reached the FIFO
          }
          return ok && read_file(out_file) == "out-line\n" &&
                 read_file(logs_dir() + "/gateway.err.log") == "err-line\n" &&
                 log_lines_with("[Shell] 日志文件不是普通文件，不写入: " + fifo).size() == 1;
        },
        10));
  }
}

// With a ~/.veltrane left open to others (0755), the logs are the owner's alone after a start:
// a new logs directory 0700 and new files 0600, existing ones tightened (their contents kept).
// A link in place of a log file points outside the tree: it is followed, its target not changed.
TEST_F(GatewayTest, SpawnKeepsTheLogsPrivate) {
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } umask_guard;
  write_file(scripts() + "/gateway_--port_18789.sh", "#!/bin/sh\necho out-line\necho err-line >&2\n", 0755);
  auto mode_of = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  auto run = [&] {
    auto pid = service::spawn_gateway_process();
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_TRUE(wait_dead(*pid));
  };
  ::chmod(home_.file(".veltrane").c_str(), 0755);

  std::filesystem::remove_all(logs_dir());
  run();
  EXPECT_EQ(mode_of(logs_dir()), 0700u);
  EXPECT_EQ(mode_of(logs_dir() + "/gateway.log"), 0600u);
  EXPECT_EQ(mode_of(logs_dir() + "/gateway.err.log"), 0600u);

  std::filesystem::remove_all(logs_dir());
  write_file(logs_dir() + "/gateway.log", "earlier\n", 0644);
  write_file(home_.file("elsewhere.log"), "", 0644);
  ASSERT_EQ(::symlink(home_.file("elsewhere.log").c_str(), (logs_dir() + "/gateway.err.log").c_str()), 0);
  ::chmod(logs_dir().c_str(), 0755);
  run();
  EXPECT_EQ(mode_of(logs_dir()), 0700u);
  EXPECT_EQ(mode_of(logs_dir() + "/gateway.log"), 0600u);
  EXPECT_EQ(read_file(logs_dir() + "/gateway.log"), "earlier\nout-line\n");
  EXPECT_EQ(mode_of(home_.file("elsewhere.log")), 0644u);
  EXPECT_EQ(read_file(home_.file("elsewhere.log")), "err-line\n");
  EXPECT_EQ(mode_of(home_.file(".veltrane")), 0755u);
}

TEST_F(GatewayTest, SpawnFailureNamesTheToolPath) {
  std::string tool = sandbox::get_sandbox_veltrane_path();
  std::filesystem::remove(tool);
  write_file(tool, "#!/bin/sh\n", 0644);  // found, but not executable

  auto pid = service::spawn_gateway_process();
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), "启动失败 (路径: " + tool + "): Permission denied (os error 13)");
  EXPECT_THAT(log_lines_with("Gateway 启动失败"),
              ElementsAre("warning veltrane_helper::utils::shell: [Shell] ✗ Gateway 启动失败: "
                          "Permission denied (os error 13)"));
}

// ---- status ---------------------------------------------------------------------------------

TEST_F(GatewayTest, StatusReportsTheListenersFiguresFromProc) {
  IN_PRIVATE_NETNS();
  auto idle = service::get_service_status();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->dump(),
            R"({"running":false,"pid":null,"port":18789,"uptime_seconds":null,"memory_mb":null,"cpu_percent":null})");

  pid_t gw = start_listener({"--port", "18789"}, home_.file("gw.ready"));
  auto s = service::get_service_status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["running"], true);
  EXPECT_EQ((*s)["pid"], gw);
  EXPECT_EQ((*s)["port"], 18789);
  ASSERT_TRUE((*s)["uptime_seconds"].is_number_unsigned()) << s->dump();
  EXPECT_LE((*s)["uptime_seconds"].get<uint64_t>(), 30u);
  std::ifstream statm("/proc/" + std::to_string(gw) + "/statm");
  uint64_t size_pages = 0, rss_pages = 0;
  statm >> size_pages >> rss_pages;
  double expected_mb = static_cast<double>(rss_pages * ::sysconf(_SC_PAGESIZE)) / 1024 / 1024;
  EXPECT_NEAR((*s)["memory_mb"].get<double>(), expected_mb, 1.0);
  EXPECT_GT((*s)["memory_mb"].get<double>(), 1.0);
  EXPECT_TRUE((*s)["cpu_percent"].is_null());
}

// ---- pieces without the port ------------------------------------------------------------------

TEST(GatewayProbe, ParsesLsofOutput) {
  struct Case {
    std::string out;
    std::vector<uint32_t> all;
    std::optional<uint32_t> first;
  } cases[] = {
      {"4211\n4230\n", {4211, 4230}, 4211},
      {"\n4211\n", {4211}, std::nullopt},  // a blank first line hides the PID from the single probe
      {" +7 \r\n", {7}, 7},
      {"abc\n12\n", {12}, std::nullopt},
      {"4294967295\n4294967296\n-1\n1x\n", {4294967295u}, 4294967295u},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::parse_pid_lines(c.out), c.all) << c.out;
    EXPECT_EQ(service::parse_first_pid_line(c.out), c.first) << c.out;
  }
}

TEST(GatewayEnvFile, LoaderRules) {
  struct Case {
    std::optional<std::string> file;  // nothing: no env file
    std::unordered_map<std::string, std::string> want;
  } cases[] = {
      {"export A=\"x\"\nB='y'\n# comment\n\nC=1=2\nA=z\n", {{"A", "z"}, {"B", "y"}, {"C", "1=2"}}},
      {"V=\"'v'\"\n", {{"V", "'v'"}}},                            // one pair of quotes comes off
      {"Q='\"q\"'\n", {{"Q", "\"q\""}}},
      {"U='u\nW=w\"\n", {{"U", "'u"}, {"W", "w\""}}},                  // a lone quote stays
      {"  export \t K=spaced value  \r\nexportX=1\n", {{"K", "spaced value"}, {"exportX", "1"}}},
      {"S = spaced\n-X=1\n", {}},                                   // no shell assignment
      {"no equals\n=empty name\n", {}},
      {"E=\n", {{"E", ""}}},
      // Comments after values and quoted values over several lines, as the shell reads them.
      {"A=\"alpha\" # work\nB=bravo   # note\nC=a#b\nD='x # y' #z\n",
       {{"A", "alpha"}, {"B", "bravo"}, {"C", "a#b"}, {"D", "x # y"}}},
      {"P='l1\nQ=inner\n'\nR=\"a\r\n\r\nb\" # c\r\n", {{"P", "l1\nQ=inner\n"}, {"R", "a\n\nb"}}},
      {"U=\"open # x\nV=1\n", {{"U", "\"open # x"}, {"V", "1"}}},  // never closed: its own line only
      {"A=1\n\xff\xfe\nB=\"\xff\"\nC=2", {{"A", "1"}, {"C", "2"}}},  // lines not UTF-8 are skipped
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.file) write_file(sandbox::get_env_file_path(), *c.file);
    EXPECT_EQ(service::load_user_env(), c.want) << c.file.value_or("<missing>");
  }
}

TEST(GatewayStatus, ProcFiguresOfARealChild) {
  ProcessOptions opts{.program = "sleep", .args = {"30"}};
  TempHome home;
  auto pid = spawn_detached(opts, home.file("o"), home.file("e"));
  ASSERT_TRUE(pid.has_value()) << pid.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto f = service::read_proc_figures(*pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(f.has_value());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(f->rss_bytes, 0u);
  EXPECT_LE(f->start_time_secs, static_cast<uint64_t>(now));
  EXPECT_GE(f->start_time_secs + 5, static_cast<uint64_t>(now));
  EXPECT_FALSE(service::read_proc_figures(0x7ffffffe).has_value());
}

// The start time is the kernel's boot time ("btime" of /proc/stat) plus the start after boot in
// whole seconds, to the second, however the boot time is found. Asked many times, so that
// readings near a second boundary of the clocks come up too.
TEST(GatewayStatus, StartTimeIsBootTimePlusTicks) {
  auto read_all = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string stat = read_all("/proc/stat");
  size_t at = stat.find("\nbtime ");
  ASSERT_NE(at, std::string::npos);
  uint64_t btime = std::stoull(stat.substr(at + 7));
  std::string own = read_all("/proc/self/stat");
  std::istringstream fields(own.substr(own.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time after boot in ticks
  uint64_t want = btime + std::stoull(field) / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  for (int i = 0; i < 2000; ++i) {
    auto f = service::read_proc_figures(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->start_time_secs, want) << "reading " << i;
  }
}

// ---- logs -----------------------------------------------------------------------------------

std::string numbered(const char* prefix, int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += fmt::format("{}{:03}\n", prefix, i);
  return s;
}

std::vector<std::string> numbered_lines(const char* prefix, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(fmt::format("{}{:03}", prefix, i));
  return v;
}

TEST(GatewayLogs, TailMergeSortAndDeduplicate) {
  const std::string long_line(5000, 'L');
  const std::string whole_block(4096, 'k');
  struct Case {
    const char* name;
    std::optional<std::string> out, err;  // nothing: file missing
    std::optional<uint32_t> lines;
    std::vector<std::string> want;
  } cases[] = {
      {"no files", std::nullopt, std::nullopt, std::nullopt, {}},
      {"sorted then de-duplicated", "b\na\nb\n", "", 10, {"a", "b"}},
      {"duplicates across files", "x\ny\n", "y\nx\n", 10, {"x", "y"}},
      {"last line without line feed", "x\ny", std::nullopt, 10, {"x", "y"}},
      {"carriage returns dropped everywhere", "one\r\ntw\ro\r\n", std::nullopt, 10, {"one", "two"}},
      {"line longer than a block", "start\n" + long_line + "\nend\n", std::nullopt, 2, {long_line, "end"}},
      {"line longer than the kept part: its beginning, cut on a character boundary and marked",
       "start\n" + std::string(65535, 'L') + "网" + std::string(200000, 'T') + "\nend\n", std::nullopt, 5,
       {std::string(65535, 'L') + "…[截断]", "end", "start"}},
      {"more lines than served", numbered("n", 0, 999) + numbered("m", 0, 999) + std::string(20000, 'z') + "\n"
       + [] { std::string s; for (int i = 0; i < 12000; ++i) s += fmt::format("{:05}\n", i); return s; }(),
       std::nullopt, 4294967295u,
       [] { std::vector<std::string> v; for (int i = 2000; i < 12000; ++i) v.push_back(fmt::format("{:05}", i)); return v; }()},
      {"line feed ends the first block read", "first\n" + std::string(4095, 'y') + "\n", std::nullopt, 5,
       {"first", std::string(4095, 'y')}},
      {"line exactly one block long", whole_block + "\nz\n", std::nullopt, 5, {whole_block, "z"}},
      {"lines 0", "a\nb\n", "c\n", 0, {}},
      {"blank lines do not count", "older\nreal\n   \n  \n\n\n", std::nullopt, 3, {"older", "real"}},
      {"blank-looking lines do not use up the count", "a\nb\n   \n \t \n", std::nullopt, 2, {"a", "b"}},
      {"a line of wide spaces is blank too", "a\nb\n\xE3\x80\x80\n", "\xC2\xA0\n", 2, {"a", "b"}},
      {"a blank line longer than the kept part is blank, not cut", "a\n" + std::string(70000, ' ') + "\nb\n",
       std::nullopt, 2, {"a", "b"}},
      {"a long blank line with carriage returns and tabs", "a\n" + std::string(40000, ' ') + "\r" +
       std::string(40000, '\t') + "\r\nb\r\n", std::nullopt, 2, {"a", "b"}},
      {"a long line of wide spaces, split across blocks", "a\n" + [] { std::string s; for (int i = 0; i < 30000; ++i)
       s += "\xE3\x80\x80"; return s; }() + "\nb\n", std::nullopt, 2, {"a", "b"}},
      {"white space then text past the kept part is cut as before", "a\n" + std::string(70000, ' ') + "x\nb\n",
       std::nullopt, 2, {"b", "…[截断]"}},
      {"Chinese text", "网关已启动\n", std::nullopt, 10, {"网关已启动"}},
      {"invalid UTF-8 replaced", "a\xff" "b\n", std::nullopt, 10, {"a\xEF\xBF\xBD" "b"}},
      {"default is 100", numbered("g", 0, 150), std::nullopt, std::nullopt, numbered_lines("g", 50, 150)},
      {"each file tailed, then the last of the merge", numbered("g", 0, 150), numbered("e", 0, 80), 100,
       numbered_lines("g", 50, 150)},
      {"merge keeps the other file's lines", numbered("a", 0, 150), numbered("b", 0, 80), 100,
       [] {
         auto v = numbered_lines("a", 130, 150);
         auto b = numbered_lines("b", 0, 80);
         v.insert(v.end(), b.begin(), b.end());
         return v;
       }()},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::string dir = sandbox::get_veltrane_dir() + "/logs/";
    if (c.out) write_file(dir + "gateway.log", *c.out);
    if (c.err) write_file(dir + "gateway.err.log", *c.err);
    auto r = service::get_logs(c.lines);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->get<std::vector<std::string>>(), c.want) << c.name;
  }
}

// The read part (the last kLogScanBytes) of a file just over that size: its first line is whole
// when the byte before it is a line feed (carriage returns between are dropped anyway), and cut
// at its front otherwise.
// `n` bytes of lines, each ending in a line feed: many equal f lines, then one g line.
std::string log_filler(size_t n) {
  std::string s;
  while (n - s.size() > 1024) s += std::string(1023, 'f') + "\n";
  return s + std::string(n - s.size() - 1, 'g') + "\n";
}

TEST(GatewayLogs, FirstLineOfTheReadPartIsMarkedOnlyWhenCut) {
  struct Case {
    const char* before;  // what precedes the read part
    const char* want;
    std::string head = "first line";  // the read part's first line
  } cases[] = {
      {"older\n", "first line"},
      {"older\n\r\r", "first line"},
      {"older", "[截断]…first line"},
      {"older\n-", "[截断]…first line"},
      // The rest of a character cut in two by the start goes with its front.
      {"older\xE7\xBD", "[截断]…first line", "\x91" "first line"},
      {"older\xE7", "[截断]…first line", "\xBD\x91" "first line"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const std::string window = c.head + "\n" + log_filler(service::kLogScanBytes - c.head.size() - 1);
    ASSERT_EQ(window.size(), service::kLogScanBytes);
    write_file(sandbox::get_veltrane_dir() + "/logs/gateway.log", c.before + window);
    auto lines = service::get_logs(service::kMaxLogLines)->get<std::vector<std::string>>();
    EXPECT_THAT(lines, ::testing::Contains(c.want)) << ::testing::PrintToString(c.before);
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("older")))) << ::testing::PrintToString(c.before);
    EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(c.before);  // first, the f lines, the g line
  }
}

// A line that is only white space where the read part begins shows nothing, whether it began
// before the read part or not, however long it is, and even when the read part cuts a wide
// space in two.
TEST(GatewayLogs, BlankLineAtTheStartOfTheReadPartIsLeftOut) {
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xE3\x80\x80";
  struct Case {
    const char* name;
    std::string before;  // what precedes the read part
    std::string head;    // the read part's first line
  } cases[] = {
      {"text before, long blank in the read part", "older", std::string(70000, ' ')},
      {"long blank across the start", "older\n" + std::string(9000, ' '), std::string(70000, ' ') + "\r"},
      {"wide spaces cut in two by the start", "older\xE3", "\x80\x80" + wide},
      {"short blank after text", "older", " \t\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string filler = log_filler(service::kLogScanBytes - c.head.size() - 1);
    write_file(sandbox::get_veltrane_dir() + "/logs/gateway.log", c.before + c.head + "\n" + filler);
    auto lines = service::get_logs(service::kMaxLogLines)->get<std::vector<std::string>>();
    std::string last = filler.substr(filler.rfind('\n', filler.size() - 2) + 1);
    last.pop_back();
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(1023, 'f'), last}));
  }
}

// One call stays small in time and memory whatever the files hold: a sparse log of several GiB
// (a hole read as zero bytes) and a 50 MB line without a line feed. Measured in a child process
// whose address space is limited, so a reader that holds whole lines fails there instead of
// exhausting the machine.
TEST(GatewayLogs, HugeAndSparseFilesCostLittle) {
  TempHome home;
  std::string dir = sandbox::get_veltrane_dir() + "/logs/";
  std::filesystem::create_directories(dir);
  {
    int fd = ::open((dir + "gateway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t hole = off_t(3) << 30;
    ASSERT_EQ(::ftruncate(fd, hole), 0);
    std::string tail = "\n2026-01-01 late one\n2026-01-01 late two\n";
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  {
    std::ofstream err(dir + "gateway.err.log", std::ios::binary);
    err << "2026-01-01 before the flood\n";
    std::string chunk(1 << 20, 'y');
    for (int i = 0; i < 50; ++i) err << chunk;  // no line feed at the end
  }

  std::string report = home.file("report");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto vm = [](const char* key) -> long {
      std::ifstream st("/proc/self/status");
      for (std::string line; std::getline(st, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
      return 0;
    };
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm("VmSize:") + 768 * 1024) * 1024;
    ::setrlimit(RLIMIT_AS, &limit);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::string out;
    try {
      auto all = service::get_logs(4294967295u);
      auto few = service::get_logs(50);
      ::getrusage(RUSAGE_SELF, &after);
      out = nlohmann::json{{"all", *all}, {"few", *few}, {"grew_kb", after.ru_maxrss - before.ru_maxrss}}.dump();
    } catch (const std::exception& e) {
      out = nlohmann::json{{"error", e.what()}}.dump();
    }
    std::ofstream(report) << out;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died (signal " << WTERMSIG(status) << ")";
  auto r = nlohmann::json::parse(read_file(report));
  ASSERT_FALSE(r.contains("error")) << r["error"];
  EXPECT_LT(r["grew_kb"].get<long>(), 64 * 1024) << "peak resident memory grew by " << r["grew_kb"] << " KiB";
  for (const char* key : {"all", "few"}) {
    auto lines = r[key].get<std::vector<std::string>>();
    size_t total = 0;
    for (auto& l : lines) {
      total += l.size();
      EXPECT_LE(l.size(), service::kMaxLogLineBytes + 2 * std::string("…[截断]").size());
    }
    EXPECT_LT(total, size_t(1) << 20) << key;
    EXPECT_THAT(lines, ::testing::Contains("2026-01-01 late one")) << key;
    EXPECT_THAT(lines, ::testing::Contains("2026-01-01 late two")) << key;
    // The flood's last part is reachable, its start is not: shown cut at both ends.
    EXPECT_THAT(lines, ::testing::Contains("[截断]…" + std::string(service::kMaxLogLineBytes, 'y') + "…[截断]"))
        << key;
  }
}

TEST(GatewayLogs, UnreadableFileIsSkippedAndClearOnlyEmptiesWhatExists) {
  TempHome home;
  std::string dir = sandbox::get_veltrane_dir() + "/logs/";
  std::filesystem::create_directories(dir + "gateway.log");  // opens, but cannot be read
  write_file(dir + "gateway.err.log", "kept\n");
  EXPECT_EQ(service::get_logs(10)->get<std::vector<std::string>>(), std::vector<std::string>{"kept"});

  std::filesystem::remove(dir + "gateway.log");
  EXPECT_EQ(service::clear_service_logs()->get<std::string>(), "已清空 1 个日志文件");
  EXPECT_EQ(read_file(dir + "gateway.err.log"), "");
  EXPECT_FALSE(std::filesystem::exists(dir + "gateway.log"));

  write_file(dir + "gateway.log", "x\n", 0640);
  EXPECT_EQ(service::clear_service_logs()->get<std::string>(), "已清空 2 个日志文件");
  struct stat st;
  ASSERT_EQ(::stat((dir + "gateway.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::filesystem::remove_all(dir);
  EXPECT_EQ(service::clear_service_logs()->get<std::string>(), "已清空 0 个日志文件");
}

// A log path that is no regular file (a FIFO that nobody reads or that is read, a device) is
// answered at once: neither emptied nor counted, and warned about; the other file is still
// emptied and the tail still reads it. A link to a regular file is followed as before. Run in a
// child with an alarm, so a call that blocks fails the test instead of hanging it.
TEST(GatewayLogs, ClearAndTailAnswerAtOnceForAPathThatIsNoRegularFile) {
  enum Kind { fifo, fifo_read, device, link_to_file };
  struct Case {
    const char* name;
    Kind kind;
    const char* answer;
  } cases[] = {
      {"FIFO without a reader", fifo, "已清空 1 个日志文件"},
      {"FIFO with a reader", fifo_read, "已清空 1 个日志文件"},
      {"link to a device", device, "已清空 1 个日志文件"},
      {"link to a regular file", link_to_file, "已清空 2 个日志文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string dir = sandbox::get_veltrane_dir() + "/logs/";
    std::string log = dir + "gateway.log";
    write_file(dir + "gateway.err.log", "kept until cleared\n");
    if (c.kind == fifo || c.kind == fifo_read) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    }
    if (c.kind == device) {
      ASSERT_EQ(::symlink("/dev/null", log.c_str()), 0);
    }
    if (c.kind == link_to_file) {
      write_file(home.file("elsewhere.log"), "linked\n");
      ASSERT_EQ(::symlink(home.file("elsewhere.log").c_str(), log.c_str()), 0);
    }
    EXPECT_TRUE(test::in_child_with_watchdog(
        [&] {
          int reader = c.kind == fifo_read ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
          log_capture_start();
          log_capture_clear();
          auto tail = service::get_logs(10)->get<std::vector<std::string>>();
          std::vector<std::string> want_tail{"kept until cleared"};
          if (c.kind == link_to_file) want_tail.push_back("linked");  // sorted after it
          bool ok = tail == want_tail;
          ok = service::clear_service_logs()->get<std::string>() == c.answer && ok;
          auto warned = log_lines_with("不是普通文件");
          ok = ok && read_file(dir + "gateway.err.log").empty();
          if (c.kind == link_to_file) {
            ok = ok && warned.empty() && read_file(home.file("elsewhere.log")).empty();
          } else {
            ok = ok && warned == std::vector<std::string>{"warning veltrane_helper::commands::service: "
                                                          "[服务] 无法清空日志文件 " + log + ": 不是普通文件"};
          }
          if (reader >= 0) ::close(reader);
          return ok;
        },
        10));
    struct stat st;
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind == fifo || c.kind == fifo_read);
  }
}

}  // namespace
}  // namespace vh
