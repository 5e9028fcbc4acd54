// The shell's plugin commands given numbers out of their range by the page: nothing wraps into
// a value that the command then acts on. The updater's commands against a local feed.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "host/plugin.h"
#include "support/test_env.h"
#include "support/update_feed.h"
#include "update/updater.h"

namespace vh::host {
namespace {

class RecordingShell final : public Shell {
 public:
  const AppContext& context() const override { return ctx_; }
  void deliver_event(const std::string&, const nlohmann::json&) override {}
  uint32_t add_listener(std::string, uint32_t) override { return 0; }
  void remove_listener(uint32_t) override {}
  void exit(int code) override { exit_code = code; }
  Result<void> restart() override { return {}; }
  void send_to_channel(uint32_t, const nlohmann::json&) override {}

  std::optional<int> exit_code;
  AppContext ctx_;
};

// Runs one command of `plugin` and the main loop until it answers.
CommandResult call(const Plugin& plugin, Shell& shell, const char* command,
                   const nlohmann::json& args) {
  std::optional<CommandResult> result;
  plugin.commands.at(command)(shell, args, [&](CommandResult r) { result = std::move(r); });
  for (int i = 0; i < 1000 && !result; ++i) g_main_context_iteration(nullptr, TRUE);
  return *result;
}

// Like call, for commands that answer from a worker thread.
CommandResult call_and_wait(const Plugin& plugin, Shell& shell, const char* command,
                            const nlohmann::json& args) {
  auto result = std::make_shared<std::optional<CommandResult>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  plugin.commands.at(command)(shell, args, [result, done](CommandResult r) {
    *result = std::move(r);
    *done = true;
  });
  // A hang guard only: the child's watchdog ends a stuck run.
  while (!*done) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(**result);
}

TEST(ProcessPlugin, ExitTakesOnlyCodesInTheI32Range) {
  const Plugin plugin = process_plugin();
  struct Case {
    nlohmann::json code;
    std::optional<int> exits_with;
  };
  const Case cases[] = {
      {nullptr, 0},
      {3, 3},
      {-1, -1},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
      {int64_t{std::numeric_limits<int32_t>::max()} + 1, std::nullopt},
      {int64_t{std::numeric_limits<int32_t>::min()} - 1, std::nullopt},
      // Above the signed 64-bit range a number is unsigned: it must not wrap to -1 or INT_MIN.
      {std::numeric_limits<uint64_t>::max(), std::nullopt},
      {uint64_t{0xFFFFFFFF80000000}, std::nullopt},
      {1.5, std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    auto r = call(plugin, shell, "exit", {{"code", c.code}});
    EXPECT_EQ(shell.exit_code, c.exits_with) << c.code.dump();
    if (c.exits_with) {
      EXPECT_TRUE(r) << c.code.dump();
    } else {
      ASSERT_FALSE(r) << c.code.dump();
      EXPECT_EQ(r.error(), "invalid args `code` for command `exit`: invalid type: " +
                               c.code.dump() + ", expected i32");
    }
  }
}

TEST(UpdaterPlugin, ARidBeyondTheIdRangeNamesNoOffer) {
  const Plugin plugin = updater_plugin();
  RecordingShell shell;
  // 2^32 + 1 would wrap onto the first offer's id 1.
  for (const char* command : {"download_and_install", "download", "install"}) {
    auto r = call(plugin, shell, command, {{"rid", uint64_t{0x100000001}}});
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "找不到待安装的更新（rid 4294967297），请重新检查更新") << command;
  }
  auto missing = call(plugin, shell, "download", {{"rid", -1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "缺少参数 rid");
}

// A downloaded update whose installation fails (the administrator prompt cancelled, the AppImage
// not replaceable) is installed by the next "install": the package is fetched and verified
// again, and no failure leaves a download behind.
bool install_is_retried(update::PackageKind kind) {
  namespace fs = std::filesystem;
  using update::PackageKind;
  test::World feed;  // in the child, so that it ends with it
  test::TempDir dir;
  const std::string bin = dir.path() + "/bin", tmp = dir.path() + "/tmp",
                    calls = dir.path() + "/pkexec.calls", refuse = dir.path() + "/refuse";
  fs::create_directories(tmp);
  // dpkg owns this program; pkexec records each call and the package it was given, and
  // says "not authorised" (126) while the refuse file exists.
  test::write_file(bin + "/dpkg-query", "#!/bin/sh\nexit 0\n", 0755);
  test::write_file(bin + "/pkexec",
                   fmt::format("#!/bin/sh\nprintf '%s %s %s\\n' \"$@\" >> '{0}'\n"
                               "if [ -e '{1}' ]; then rm -f '{1}'; exit 126; fi\n"
                               "cp \"$3\" '{0}.package'\n",
                               calls, refuse),
                   0755);
  update::record_executable_path();
  const std::string exe = update::executable_path();
  const std::string app_dir = dir.path() + "/Applications";
  const std::string appimage = app_dir + "/Veltrane_Helper.AppImage";
  const std::string old_content = "#!/bin/sh\necho old\n";
  test::write_file(appimage, old_content, 0755);
  const bool is_deb = kind == PackageKind::Deb;
  test::ScopedEnv env[] = {
      {"PATH", bin + ":" + get_env("PATH").value_or("/usr/bin:/bin")},
      {"TMPDIR", tmp},
      {"APPDIR", is_deb ? std::nullopt : std::optional(fs::path(exe).parent_path().string())},
      {"APPIMAGE", is_deb ? std::nullopt : std::optional(appimage)},
      {"VELTRANE_HELPER_TEST_UPDATE_ENDPOINT", feed.url("latest.json")},
      {"VELTRANE_HELPER_TEST_UPDATE_PUBKEY", feed.pub_b64},
      {"VELTRANE_HELPER_TEST_UPDATE_CA_FILE", feed.ca},
  };
  EXPECT_EQ(update::this_package_kind(), kind);
  const std::string content = is_deb ? "!<arch>\ndebian-binary   " + std::string(100000, 'd')
                                     : test::appimage_bytes(std::string(100000, 'a'));
  std::string sig = feed.publish_package("pkg", content, "2.7.0");
  feed.publish_manifest(test::manifest_for(
      "2.7.0", is_deb ? "linux-x86_64-deb" : "linux-x86_64-appimage", feed.url("pkg"), sig));
  // What is left of the downloads: the temporary directory, or beside the AppImage.
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& d : {tmp, app_dir})
      for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    return out;
  };

  const Plugin plugin = updater_plugin();
  RecordingShell shell;
  shell.ctx_.version = "2.6.1";
  auto checked = call_and_wait(plugin, shell, "check", nlohmann::json::object());
  if (!checked || !checked->is_object()) {
    ADD_FAILURE() << (checked ? checked->dump() : checked.error());
    return false;
  }
  const nlohmann::json rid = {{"rid", (*checked)["rid"]}};
  auto downloaded = call_and_wait(plugin, shell, "download", rid);
  EXPECT_TRUE(downloaded) << downloaded.error();

  // The failure: pkexec refused, or a directory where the AppImage is (rename fails).
  if (is_deb) {
    test::write_file(refuse, "");
  } else {
    fs::remove(appimage);
    fs::create_directories(appimage + "/in-the-way");
  }
  auto failed = call_and_wait(plugin, shell, "install", rid);
  EXPECT_FALSE(failed);
  if (!failed) {
    EXPECT_TRUE(failed.error().starts_with(is_deb ? "未获得管理员授权，安装已取消" : "无法替换 "))
        << failed.error();
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
  if (!is_deb) {
    fs::remove_all(appimage);
    test::write_file(appimage, old_content, 0755);
  }

  auto retried = call_and_wait(plugin, shell, "install", rid);
  EXPECT_TRUE(retried) << retried.error();
  if (is_deb) {
    // Both attempts ran dpkg on a package of their own download.
    std::string log = fs::exists(calls) ? test::read_file(calls) : "";
    const std::string call = "dpkg -i " + tmp + "/";
    size_t second = log.find('\n') + 1;
    EXPECT_TRUE(log.starts_with(call) && log.compare(second, call.size(), call) == 0 &&
                log.find('\n', second) == log.size() - 1)
        << log;
    EXPECT_TRUE(fs::exists(calls + ".package") && test::read_file(calls + ".package") == content)
        << "dpkg was given the published package";
  } else {
    EXPECT_TRUE(test::read_file(appimage) == content) << "the AppImage is the new version";
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
  return !::testing::Test::HasFailure();
}

// The package kind is worked out once per process: each kind runs in a child of its own.
TEST(UpdaterPlugin, AFailedInstallIsRetriedWithAFreshDownload) {
  using update::PackageKind;
  for (PackageKind kind : {PackageKind::Deb, PackageKind::AppImage}) {
    SCOPED_TRACE(*update::kind_name(kind));
    EXPECT_TRUE(test::in_child_with_watchdog([&] { return install_is_retried(kind); }, 120));
  }
}

}  // namespace
}  // namespace vh::host
