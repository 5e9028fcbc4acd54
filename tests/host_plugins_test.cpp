// The shell's plugin commands given numbers out of their range by the page: nothing wraps into
// a value that the command then acts on.
#include <gtest/gtest.h>
#include <glib.h>

#include <limits>
#include <optional>
#include <string>

#include "host/plugin.h"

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

 private:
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

}  // namespace
}  // namespace vh::host
