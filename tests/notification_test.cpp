// Desktop notifications against a session bus started here (dbus-daemon --session) with a
// fake notification service: a notification reaches the service, its body is escaped for a
// service that reads markup, permission follows whether the service answers, and a missing
// service is an error text.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/process.h"
#include "host/plugin.h"
#include "support/test_env.h"

namespace vh::host {
namespace {
namespace fs = std::filesystem;

class NoShell final : public Shell {
 public:
  const AppContext& context() const override { return ctx_; }
  void deliver_event(const std::string&, const nlohmann::json&) override {}
  uint32_t add_listener(std::string, uint32_t) override { return 0; }
  void remove_listener(uint32_t) override {}
  void exit(int) override {}
  Result<void> restart() override { return {}; }
  void send_to_channel(uint32_t, const nlohmann::json&) override {}

 private:
  AppContext ctx_;
};

// Runs a plugin command and the main loop until it answers.
CommandResult call(const char* command, const nlohmann::json& args) {
  static Plugin plugin = notification_plugin();
  static NoShell shell;
  std::optional<CommandResult> result;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  plugin.commands.at(command)(shell, args, [&](CommandResult r) {
    result = std::move(r);
    g_main_loop_quit(loop);
  });
  if (!result) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return *result;
}

void wait_for(const std::string& path) {
  for (int i = 0; i < 400 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

TEST(Notifications, ABatchWithoutItsListIsAnErrorNotASuccess) {
  const struct {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {nlohmann::json::object(), "invalid args `notifications` for command `batch`: command batch "
                                 "missing required key notifications"},
      {{{"notifications", {{"title", "x"}}}},
       R"(invalid args `notifications` for command `batch`: invalid type: {"title":"x"}, expected a sequence)"},
      {{{"notifications", "x"}},
       R"(invalid args `notifications` for command `batch`: invalid type: "x", expected a sequence)"},
  };
  for (const auto& c : cases) {
    auto r = call("batch", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Notifications, ReachTheServiceOnlyWhenItIsThere) {
  test::TempDir dir;
  // A session bus of our own; the process keeps it for its lifetime (GIO caches the bus).
  ProcessOptions bus;
  bus.program = "dbus-daemon";
  bus.args = {"--session", "--nofork", "--print-address=1"};
  auto daemon = spawn_piped(bus);
  ASSERT_TRUE(daemon) << daemon.error();
  std::string address;
  while (address.find('\n') == std::string::npos) {
    auto chunk = PipedChild::read_some(daemon->stdout_fd());
    ASSERT_TRUE(chunk && !chunk->empty()) << "dbus-daemon gave no address";
    address += *chunk;
  }
  address.resize(address.find('\n'));
  test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);

  // No service yet.
  auto missing = call("notify", {{"options", {{"title", "标题"}, {"body", "正文"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "发送通知失败：桌面通知服务（org.freedesktop.Notifications）不可用");
  EXPECT_EQ(call("is_permission_granted", {}), CommandResult(Value(false)));
  EXPECT_EQ(call("permission_state", {}), CommandResult(Value("denied")));

  std::string log = dir.path() + "/notify.log", ready = dir.path() + "/ready";
  auto start_service = [&](std::vector<std::string> extra) {
    fs::remove(ready);
    ProcessOptions svc;
    svc.program = VH_FAKE_NOTIFICATION_SERVICE;
    svc.args = {log, ready};
    for (auto& a : extra) svc.args.push_back(std::move(a));
    auto child = spawn_piped(svc);
    if (child) wait_for(ready);
    return child;
  };
  auto service = start_service({});
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(fs::exists(ready)) << "the fake service did not take its name";

  EXPECT_EQ(call("is_permission_granted", {}), CommandResult(Value(true)));
  EXPECT_EQ(call("notify", {{"options", {{"title", "更新完成"}, {"body", "已安装 2.7.0"}}}}),
            CommandResult(Value(nullptr)));
  EXPECT_EQ(call("show", {{"title", "只有标题"}}), CommandResult(Value(nullptr)));
  EXPECT_EQ(call("batch", {{"notifications", {{{"title", "一"}}, {{"title", "二"}, {"icon", "x"}}}}}),
            CommandResult(Value(nullptr)));
  EXPECT_EQ(test::read_file(log),
            "Veltrane Helper\t更新完成\t已安装 2.7.0\t\n"
            "Veltrane Helper\t只有标题\t\t\n"
            "Veltrane Helper\t一\t\t\n"
            "Veltrane Helper\t二\t\tx\n");

  // The body is plain text: a service that reads markup in it gets it escaped, one that does
  // not gets it as it is. The summary is never markup.
  const std::string body = R"(<a href="file:///etc/passwd">x</a> & <img src="http://127.0.0.1:9/i">)";
  const std::string escaped =
      R"(&lt;a href="file:///etc/passwd"&gt;x&lt;/a&gt; &amp; &lt;img src="http://127.0.0.1:9/i"&gt;)";
  fs::remove(log);
  EXPECT_EQ(call("notify", {{"options", {{"title", "<b>&</b>"}, {"body", body}}}}),
            CommandResult(Value(nullptr)));
  EXPECT_EQ(test::read_file(log), "Veltrane Helper\t<b>&</b>\t" + body + "\t\n");
  service->kill(SIGTERM);
  (void)service->wait();

  service = start_service({"markup"});
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(fs::exists(ready)) << "the fake service did not take its name";
  fs::remove(log);
  EXPECT_EQ(call("notify", {{"options", {{"title", "<b>&</b>"}, {"body", body}}}}),
            CommandResult(Value(nullptr)));
  EXPECT_EQ(call("batch", {{"notifications", {{{"title", "一"}, {"body", "a<b"}}}}}),
            CommandResult(Value(nullptr)));
  EXPECT_EQ(test::read_file(log), "Veltrane Helper\t<b>&</b>\t" + escaped +
                                      "\t\nVeltrane Helper\t一\ta&lt;b\t\n");

  service->kill(SIGTERM);
  (void)service->wait();
  // Connected to the bus, but the name is gone again.
  auto gone = call("notify", {{"title", "x"}});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find("不可用"), std::string::npos) << gone.error();
  daemon->kill(SIGTERM);
  (void)daemon->wait();
}

}  // namespace
}  // namespace vh::host
