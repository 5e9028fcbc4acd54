// Channel plugins: the plugin-list line rules, installation from the shipped package, the
// allow-list and the Feishu check, against the fake agent in a temporary HOME.
#include "commands/plugins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/config.h"
#include "support/installer_fixture.h"

namespace vh::test {
namespace {

using plugins::Plugin;
using plugins::plugin_row;

// Each test starts from the base installer setup and then installs the fake agent, so every plugin
// command below runs the scripted agent in the temporary HOME.
class PluginsTest : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    install_fake_agent();
  }
};

// One row of the check table: the plugin asked about, the text the fake agent prints for its
// plugin list, and the expected installed flag, version and matched line; nullopt means that field
// must be null.
struct CheckCase {
  Plugin plugin;
  std::string list;
  bool installed;
  std::optional<std::string> version;
  std::optional<std::string> name;
};

// The first line that contains the plugin's id, in any letter case, wins even without a version:
// "see wecom docs" beats the later "bewlish-wecom 4.0". The line is trimmed of blanks and a
// trailing carriage return. The version is the text after '@' ("qqbot@" gives "") or a trailing
// version-like word ("stable 3.1" gives "3.1"); "loaded" gives none. A list with no matching line
// is not installed, with both fields null.
TEST_F(PluginsTest, CheckReadsTheFirstMatchingLine) {
  const CheckCase cases[] = {
      {Plugin::Qq, "QQBot 1.2.0\n", true, "1.2.0", "QQBot 1.2.0"},
      {Plugin::Qq, "  tamvero-qqbot@1.0.5  \n", true, "1.0.5", "tamvero-qqbot@1.0.5"},
      {Plugin::Qq, "qqbot@\n", true, "", "qqbot@"},
      {Plugin::Qq, "qqbot loaded\n", true, std::nullopt, "qqbot loaded"},
      {Plugin::Qq, "qqbot stable 3.1\n", true, "3.1", "qqbot stable 3.1"},
      {Plugin::Qq, "other 1.0\r\nqqbot 2.0\r\n", true, "2.0", "qqbot 2.0"},
      {Plugin::Wecom, "see wecom docs\nbewlish-wecom 4.0\n", true, std::nullopt, "see wecom docs"},
      {Plugin::Ddingtalk, "\xE2\x84\xAA nothing\nquenlibor-DDINGTALK 0.9\n", true, "0.9", "quenlibor-DDINGTALK 0.9"},
      {Plugin::Ddingtalk, "qqbot 1.0\nwecom 1.0\n", false, std::nullopt, std::nullopt},
      // Non-ASCII white space separates words too (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
      {Plugin::Qq, "qqbot\xC2\xA0" "1.4.0\n", true, "1.4.0", "qqbot\xC2\xA0" "1.4.0"},
      {Plugin::Qq, "qqbot\xE3\x80\x80" "2.1\xE3\x80\x80\n", true, "2.1", "qqbot\xE3\x80\x80" "2.1"},
  };
  for (const auto& c : cases) {
    // Sets what the fake agent prints for the next plugin-list call, so each case reads its own
    // list.
    list_plugins(c.list);
    // The generic check is reached through the plugin's table row, the same path the per-plugin
    // commands take.
    auto status = plugins::check_channel_plugin(plugin_row(c.plugin));
    EXPECT_EQ(status.installed, c.installed) << c.list;
    EXPECT_EQ(status.version, c.version) << c.list;
    EXPECT_EQ(status.plugin_name, c.name) << c.list;
  }
  // The per-plugin command returns the same status as JSON, keys in the order installed, version,
  // plugin_name.
  list_plugins("QQBot 1.2.0\n");
  EXPECT_EQ(plugins::check_qq_plugin()->dump(),
            R"({"installed":true,"version":"1.2.0","plugin_name":"QQBot 1.2.0"})");
}

// A list command that exits with code 3 and writes to stderr is not an error to the caller: the
// plugin simply counts as not installed.
TEST_F(PluginsTest, FailingListCountsAsNotInstalled) {
  write_file(agent_dir.path() + "/plugins_list.code", "3");
  write_file(agent_dir.path() + "/plugins_list.stderr", "broken");
  EXPECT_EQ(plugins::check_wecom_plugin()->dump(), R"({"installed":false,"version":null,"plugin_name":null})");
}

// One install runs the agent's install with the package's absolute path and a registry set in its
// environment, then enables the id, adds it to plugins.allow and answers with the version read
// from the list afterwards.
TEST_F(PluginsTest, InstallRunsTheAgentWithTheAbsolutePackageAllowsAndEnables) {
  auto answer = plugins::install_qq_plugin(app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "QQ 插件安装成功并已启用: 1.0.0");

  auto installs = agent_calls_with("plugins", "install");
  ASSERT_EQ(installs.size(), 1u);
  // argv[0] and argv[1] are "plugins" and "install"; argv[2] is the shipped package under the
  // resource directory.
  EXPECT_EQ(installs[0]["argv"][2], res.path() + "/resources/plugins/tamvero-qqbot.tgz");
  EXPECT_EQ(installs[0]["env"]["npm_config_registry"], "https://registry.npmmirror.com");
  auto enables = agent_calls_with("plugins", "enable");
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_EQ(enables[0]["argv"][2], "qqbot");

  auto doc = config::read_agent_config();
  ASSERT_TRUE(doc);
  // On a fresh configuration the plugins object also gets empty entries and installs, as the
  // allow-list table below shows for "{}".
  EXPECT_EQ((*doc)["plugins"].dump(), R"({"allow":["qqbot"],"entries":{},"installs":{}})");

  // Again: the id stays in the list once.
  ASSERT_TRUE(plugins::install_qq_plugin(app));
  // A second install still succeeds, and the id already in the allow-list is not added again.
  EXPECT_EQ((*config::read_agent_config())["plugins"]["allow"].size(), 1u);
}

// With "." as the resource directory, the agent must still receive a path that starts with "/".
TEST_F(PluginsTest, RelativeResourceDirectoryStillGivesTheAgentAnAbsolutePath) {
  char old_cwd[4096];
  ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
  ASSERT_EQ(::chdir(res.path().c_str()), 0);
  FakeAppHandle relative_app(std::string("."));
  auto answer = plugins::install_wecom_plugin(relative_app);
  // The working directory is restored before any assertion can stop the test, so a failure cannot
  // leave later tests inside the resource directory.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(answer) << answer.error();
  auto installs = agent_calls_with("plugins", "install");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0]["argv"][2].get<std::string>().starts_with("/")) << installs[0]["argv"][2];
}

TEST_F(PluginsTest, InstallFailures) {
  // Package missing: the agent is not run.
  std::filesystem::remove(res.path() + "/resources/plugins/quenlibor-ddingtalk.tgz");
  EXPECT_EQ(plugins::install_ddingtalk_plugin(app).error(),
            "未找到本地 钉钉插件包 (quenlibor-ddingtalk.tgz)，请检查 resources 目录");
  EXPECT_TRUE(agent_calls_with("plugins", "install").empty());

  // The agent fails: its output in the row's text.
  write_file(agent_dir.path() + "/fail-bewlish-wecom", "network down\n");
  EXPECT_EQ(plugins::install_wecom_plugin(app).error(), "安装微信插件失败: network down\n\n请确保已提供本地安装包");

  // Installed but not listed afterwards: no allow entry, no enable.
  write_file(agent_dir.path() + "/plugins_install.code", "0");
  std::filesystem::remove(agent_dir.path() + "/plugins_install.sh");
  EXPECT_EQ(plugins::install_qq_plugin(app).error(), "安装命令执行成功但插件未找到，请检查 veltrane 版本");
  EXPECT_TRUE(agent_calls_with("plugins", "enable").empty());
  // With the plugin not found, no configuration file is written at all.
  EXPECT_FALSE(std::filesystem::exists(sandbox::get_config_file_path()));
}

// A configuration that is not JSON is left byte for byte, yet the install is reported as done and
// the plugin is enabled; the list shows no version, so the answer ends after the colon.
TEST_F(PluginsTest, UnwritableConfigurationDoesNotUndoTheInstallation) {
  write_file(sandbox::get_config_file_path(), "{ not json");
  auto answer = plugins::install_feishu_plugin(app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "飞书插件安装成功并已启用: ");
  EXPECT_EQ(vh::test::read_file(sandbox::get_config_file_path()), "{ not json");
  EXPECT_EQ(agent_calls_with("plugins", "enable").size(), 1u);
}

// The return value says whether the document changed. A missing or null plugins object, or a null
// root, is created; entries and installs are added only when the plugins key was absent. The id is
// appended after existing ids and never duplicated. A non-array allow, a non-object plugins or a
// non-object root is left untouched.
TEST(PluginsAllow, AddToPluginsAllow) {
  struct Case {
    const char* before;
    const char* after;
    bool changed;
  };
  const Case cases[] = {
      {"{}", R"({"plugins":{"allow":["qqbot"],"entries":{},"installs":{}}})", true},
      {"null", R"({"plugins":{"allow":["qqbot"],"entries":{},"installs":{}}})", true},
      {R"({"plugins":{"installs":{}}})", R"({"plugins":{"allow":["qqbot"],"installs":{}}})", true},
      {R"({"plugins":null})", R"({"plugins":{"allow":["qqbot"]}})", true},
      {R"({"plugins":{"allow":"x"}})", R"({"plugins":{"allow":"x"}})", false},
      {R"({"plugins":{"allow":["qqbot"]}})", R"({"plugins":{"allow":["qqbot"]}})", false},
      {R"({"plugins":{"allow":["wecom"]}})", R"({"plugins":{"allow":["wecom","qqbot"]}})", true},
      {R"({"plugins":"text"})", R"({"plugins":"text"})", false},
      {"[1]", "[1]", false},
  };
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(c.before);
    EXPECT_EQ(plugins::add_to_plugins_allow(doc, "qqbot"), c.changed) << c.before;
    EXPECT_EQ(doc.dump(), c.after) << c.before;
  }
}

// plugin_name is "veltrane-lark" in every case. Installed comes from a list line or a key under
// plugins.installs, even one with a null value. Configured comes from an appId in channels.feishu;
// channels.veltrane-lark counts only when channels.feishu is absent. A broken configuration is
// ignored and the list alone decides.
TEST_F(PluginsTest, FeishuCheck) {
  struct Case {
    const char* config;
    const char* list;
    const char* answer;
  };
  const Case cases[] = {
      {nullptr, "", R"({"installed":false,"configured":false,"version":null,"plugin_name":"veltrane-lark"})"},
      {nullptr, "Veltrane-Lark 1.0\n", R"({"installed":true,"configured":false,"version":null,"plugin_name":"veltrane-lark"})"},
      {R"({"plugins":{"installs":{"veltrane-lark":null}}})", "",
       R"({"installed":true,"configured":false,"version":null,"plugin_name":"veltrane-lark"})"},
      {R"({"channels":{"feishu":{"appId":"x"}}})", "",
       R"({"installed":false,"configured":true,"version":null,"plugin_name":"veltrane-lark"})"},
      {R"({"channels":{"feishu":{},"veltrane-lark":{"appId":"x"}}})", "",
       R"({"installed":false,"configured":false,"version":null,"plugin_name":"veltrane-lark"})"},
      {R"({"channels":{"veltrane-lark":{"appId":"x"}}})", "",
       R"({"installed":false,"configured":true,"version":null,"plugin_name":"veltrane-lark"})"},
      {"{ broken", "veltrane-lark\n", R"({"installed":true,"configured":false,"version":null,"plugin_name":"veltrane-lark"})"},
  };
  for (const auto& c : cases) {
    // Each case starts with no configuration file; a null config keeps it that way.
    std::filesystem::remove(sandbox::get_config_file_path());
    if (c.config) write_file(sandbox::get_config_file_path(), c.config);
    list_plugins(c.list);
    EXPECT_EQ(plugins::check_feishu_plugin()->dump(), c.answer) << (c.config ? c.config : "(none)");
  }
}

}  // namespace
}  // namespace vh::test
