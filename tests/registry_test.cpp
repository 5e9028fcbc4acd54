/*
 * Checks the command registry: the exact set of 52 names, exact whole-name lookup, the exact error
 * texts for badly typed arguments, and asynchronous dispatch. run_command answers synchronously,
 * with a FakeAppHandle in a temporary HOME. dispatch_invoke instead takes a shared handle and a
 * callback. It returns false for an unknown name and otherwise calls the callback once on a worker
 * thread. The dispatch tests wait on a mutex and condition variable that the callback fills.
 */
#include "commands/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "support/test_env.h"

namespace vh {
namespace {

using nlohmann::json;

// A count of 52 both in the list and in the set means no name appears twice.
TEST(Registry, HasAllFiftyTwoNamesOnce) {
  auto names = command_names();
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(unique.size(), 52u);
  // Every name the front end may call, by owning area.
  const std::set<std::string_view> expected{
      "get_config", "save_config", "get_env_value", "save_env_value", "get_official_providers",
      "get_ai_providers", "save_provider", "delete_provider", "set_primary_model",
      "add_available_model", "remove_available_model", "get_ai_config", "get_channels_config",
      "save_channel_config", "clear_channel_config", "check_qq_plugin", "install_qq_plugin",
      "check_wecom_plugin", "install_wecom_plugin", "check_ddingtalk_plugin",
      "install_ddingtalk_plugin", "check_feishu_plugin", "install_feishu_plugin",
      "get_or_create_gateway_token", "get_dashboard_url", "install_all_components",
      "init_veltrane_config", "setup_shell_integration", "check_environment", "update_veltrane",
      "uninstall_veltrane", "check_veltrane_update", "install_nodejs", "install_veltrane",
      "open_install_terminal", "start_service", "stop_service", "restart_service",
      "get_service_status", "get_logs", "clear_service_logs", "check_veltrane_installed",
      "get_veltrane_version", "check_port_in_use", "run_doctor", "test_ai_connection",
      "get_system_info", "test_channel", "start_channel_login", "start_feishu_interactive_install",
      "send_feishu_install_input", "stop_feishu_install"};
  // Guards the expected set itself, so a typo in it cannot hide a missing command.
  ASSERT_EQ(expected.size(), 52u);
  EXPECT_EQ(unique, expected);
  for (auto name : expected) EXPECT_TRUE(is_command(name)) << name;
}

TEST(Registry, MatchesWholeNameOnly) {
  test::TempHome home;
  test::FakeAppHandle app;
  // Letter case, leading or trailing blanks, a prefix, a longer name and the empty string all fail
  // with "Command <name> not found".
  for (std::string name : {"get_log", "GET_LOGS", "get_Logs", "get_logs ", " get_logs", "get_logss", ""}) {
    EXPECT_FALSE(is_command(name)) << name;
    auto r = run_command(name, json::object(), app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
}

struct ArgCase {
  const char* command;
  json args;
  const char* error;  // exact text, or nullptr when the arguments must be accepted
  // Lets a failing parameter be printed as command and arguments instead of raw bytes.
  friend void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << " " << c.args.dump(); }
};

class ArgumentErrors : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentErrors, GiveTheExactText) {
  test::TempHome home;
  test::FakeAppHandle app;
  const auto& c = GetParam();
  auto r = run_command(c.command, c.args, app);
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  } else if (!r.has_value()) {
    EXPECT_EQ(r.error().find("invalid args"), std::string::npos) << r.error();
  }
}

// Each error names the key and the command, then describes the bad value. An array as arguments
// reads as a missing key. u16 takes 0..65535, so 70000 and -1 fail; 4294967295 is the largest u32,
// and one more fails. Null counts as missing for optional keys, but not for required strings.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    testing::Values(
        ArgCase{"save_env_value", json{{"key", "A"}},
                "invalid args `value` for command `save_env_value`: command save_env_value missing required key value"},
        ArgCase{"get_env_value", json::array(),
                "invalid args `key` for command `get_env_value`: command get_env_value missing required key key"},
        ArgCase{"check_port_in_use", json{{"port", 70000}},
                "invalid args `port` for command `check_port_in_use`: invalid value: integer `70000`, expected u16"},
        ArgCase{"check_port_in_use", json{{"port", -1}},
                "invalid args `port` for command `check_port_in_use`: invalid value: integer `-1`, expected u16"},
        ArgCase{"check_port_in_use", json{{"port", "80"}},
                "invalid args `port` for command `check_port_in_use`: invalid type: string \"80\", expected u16"},
        ArgCase{"check_port_in_use", json{{"port", 80.5}},
                "invalid args `port` for command `check_port_in_use`: invalid type: floating point `80.5`, expected u16"},
        ArgCase{"get_logs", json{{"lines", 4294967296}},
                "invalid args `lines` for command `get_logs`: invalid value: integer `4294967296`, expected u32"},
        ArgCase{"get_logs", json{{"lines", true}},
                "invalid args `lines` for command `get_logs`: invalid type: boolean `true`, expected u32"},
        ArgCase{"uninstall_veltrane", json{{"fully", "yes"}},
                "invalid args `fully` for command `uninstall_veltrane`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"set_primary_model", json{{"modelId", nullptr}},
                "invalid args `modelId` for command `set_primary_model`: invalid type: null, expected a string"},
        ArgCase{"delete_provider", json{{"providerName", json::object()}},
                "invalid args `providerName` for command `delete_provider`: invalid type: map, expected a string"},
        ArgCase{"test_channel", json{{"channelType", json::array()}},
                "invalid args `channelType` for command `test_channel`: invalid type: sequence, expected a string"},
        // Accepted: optional keys missing or null, extra keys, commands without arguments.
        ArgCase{"get_logs", json::object(), nullptr}, ArgCase{"get_logs", json{{"lines", nullptr}}, nullptr},
        ArgCase{"get_logs", json{{"lines", 4294967295u}}, nullptr},
        ArgCase{"get_config", json{{"extra", 1}}, nullptr}, ArgCase{"get_config", json(nullptr), nullptr}));

// A fake handle whose every event is recorded; dispatch answers on another thread exactly once.
TEST(Dispatch, AnswersOnceOnAWorkerThread) {
  test::TempHome home;
  auto app = std::make_shared<test::FakeAppHandle>();
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  std::thread::id worker;
  CommandResult answer;
  // Returns true once the call is handed to a worker; the missing value key makes the answer an
  // error.
  bool started = dispatch_invoke("save_env_value", json{{"key", "A"}}, app, [&](CommandResult r) {
    std::lock_guard lock(m);
    ++answers;
    worker = std::this_thread::get_id();
    answer = std::move(r);
    cv.notify_all();
  });
  ASSERT_TRUE(started);
  std::unique_lock lock(m);
  // The ten-second bound turns a lost answer into a failure instead of a hang; the predicate also
  // rejects spurious wakeups.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers == 1; }));
  EXPECT_NE(worker, std::this_thread::get_id());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("missing required key value"), std::string::npos);
}

// A burst of short calls is served by a few reused threads, not one new thread per call.
TEST(Dispatch, BurstOfShortCallsRunsOnAFewThreads) {
  test::TempHome home;
  auto app = std::make_shared<test::FakeAppHandle>();
  std::mutex m;
  std::condition_variable cv;
  std::set<pid_t> threads;
  int answers = 0, failures = 0;
  const int calls = 100;
  for (int i = 0; i < calls; ++i) {
    ASSERT_TRUE(dispatch_invoke("get_official_providers", json::object(), app, [&](CommandResult r) {
      std::lock_guard lock(m);
      // Kernel thread ids are recorded, so a reused worker adds nothing new to the set.
      threads.insert(static_cast<pid_t>(::gettid()));
      ++answers;
      failures += !r.has_value();
      cv.notify_all();
    }));
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers == calls; }));
  EXPECT_EQ(failures, 0);
  // Under 40 distinct threads for 100 calls shows that threads are reused.
  EXPECT_LT(threads.size(), 40u) << "threads used for " << calls << " calls";
}

TEST(Dispatch, UnknownNameIsLeftToTheShell) {
  auto app = std::make_shared<test::FakeAppHandle>();
  bool called = false;
  // An unknown name is refused at once; the 50 ms pause gives a wrong late callback the chance to
  // show.
  EXPECT_FALSE(dispatch_invoke("nope", json::object(), app, [&](CommandResult) { called = true; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vh
