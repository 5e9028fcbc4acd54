// Messaging channels, their test targets, the gateway token and the dashboard address.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "commands/config.h"
#include "core/log.h"
#include "support/test_env.h"

namespace vh::config {
namespace {

using nlohmann::json;

// Each test makes its own TempHome and writes its files through these helpers; the calls under
// test are then expected to read and write the same paths, which keeps every test's files separate
// from the others'.
std::string config_path(const test::TempHome& home) { return home.file(".veltrane/veltrane.json"); }
std::string env_path(const test::TempHome& home) { return home.file(".veltrane/env"); }
// nlohmann's parse throws on text that is not JSON, so a test that writes a broken document must
// read it back with read_file instead.
json read_doc(const test::TempHome& home) { return json::parse(test::read_file(config_path(home))); }

// The row of `id` in get_channels_config, compactly dumped without id and type.
std::string row(const Value& list, const std::string& id) {
  // Returns the first row whose id matches. Re-parsing the dumped config yields a plain json, so
  // the dump is compact and has sorted keys. For example, the slack row of the first case gives
  // {"config":{"token":"x"},"enabled":true}.
  for (const auto& r : list)
    if (r["id"] == id) return json{{"enabled", r["enabled"]}, {"config", json::parse(r["config"].dump())}}.dump();
  // A missing id gives a string that matches no expected row, so the failure message shows it.
  return "missing";
}

// With neither file present, the listing still has one row per known channel, in a fixed order.
// Each row is disabled with an empty config. The veltrane-lark row, the fourth, has the channel
// type feishu.
TEST(Channels, NoFilesGiveNineEmptyRows) {
  test::TempHome home;
  auto r = get_channels_config();
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> ids, types;
  for (const auto& c : *r) {
    ids.push_back(c["id"]);
    types.push_back(c["channel_type"]);
    EXPECT_EQ(c["enabled"], false);
    EXPECT_EQ(c["config"].dump(), "{}");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "discord", "slack", "veltrane-lark", "qqbot", "whatsapp",
                                           "imessage", "wecom", "ddingtalk"}));
  EXPECT_EQ(types[3], "feishu");
}

// doc is the config file text. env is the env file text; when it is empty, no env file is written.
// row is the expected output of row() for id.
struct ReadCase {
  const char* name;
  std::string doc;
  std::string env;
  const char* id;
  const char* row;
};

class ChannelRows : public testing::TestWithParam<ReadCase> {};

TEST_P(ChannelRows, ShowEntriesAndTestValues) {
  test::TempHome home;
  test::write_file(config_path(home), GetParam().doc);
  // An empty env skips the write, so these cases also cover a missing env file.
  if (!GetParam().env.empty()) test::write_file(env_path(home), GetParam().env);
  auto r = get_channels_config();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(row(*r, GetParam().id), GetParam().row);
}

// The cases set the rules for enabled. Any member other than enabled turns it on, and enabled
// itself is left out of config. enabled alone counts only when it is boolean true. A test value
// from the env file, even an empty one, enables the row. A feishu object is shown for the lark
// row, and a feishu non-object hides it. An array root gives empty rows, not an error.
INSTANTIATE_TEST_SUITE_P(
    Rules, ChannelRows,
    testing::Values(
        ReadCase{"other_member_enables", R"({"channels":{"slack":{"enabled":false,"token":"x"}}})", "", "slack",
                 R"({"config":{"token":"x"},"enabled":true})"},
        ReadCase{"flag_alone", R"({"channels":{"slack":{"enabled":true}}})", "", "slack", R"({"config":{},"enabled":true})"},
        ReadCase{"flag_not_boolean", R"({"channels":{"slack":{"enabled":"yes"}}})", "", "slack",
                 R"({"config":{},"enabled":false})"},
        ReadCase{"test_value", "{}", "export VELTRANE_TELEGRAM_USERID=\"42\"", "telegram",
                 R"({"config":{"userId":"42"},"enabled":true})"},
        ReadCase{"empty_test_value", "{}", "export VELTRANE_TELEGRAM_USERID=", "telegram",
                 R"({"config":{"userId":""},"enabled":true})"},
        ReadCase{"feishu_wins", R"({"channels":{"feishu":{"appId":"f"},"veltrane-lark":{"appId":"l"}}})", "",
                 "veltrane-lark", R"({"config":{"appId":"f"},"enabled":true})"},
        ReadCase{"feishu_string_hides_lark", R"({"channels":{"feishu":"x","veltrane-lark":{"appId":"l"}}})", "",
                 "veltrane-lark", R"({"config":{},"enabled":false})"},
        ReadCase{"lark_alone", R"({"channels":{"veltrane-lark":{"appId":"l","enabled":false}}})", "", "veltrane-lark",
                 R"({"config":{"appId":"l"},"enabled":true})"},
        ReadCase{"array_root", "[]", "", "discord", R"({"config":{},"enabled":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel entry of a quarter of a million members is listed within the watchdog's time: it is
// copied in one pass (member-by-member insertion took minutes).
TEST(Channels, WideEntryIsListedInOnePass) {
  test::TempHome home;
  // The document holds enabled:false plus k000000 to k249999. The env file adds userId, so the
  // expected config has kMembers + 1 members and no enabled member.
  constexpr int kMembers = 250000;
  std::string text = R"({"channels":{"telegram":{"enabled":false,)";
  // The separator is left out only before the first member (i == 0), which keeps the JSON valid.
  for (int i = 0; i < kMembers; ++i) text += fmt::format("{}\"k{:06}\":{}", i ? "," : "", i, i);
  text += "}}}";
  test::write_file(config_path(home), text);
  test::write_file(env_path(home), R"(export VELTRANE_TELEGRAM_USERID="42")");
  EXPECT_TRUE(test::in_child_with_watchdog([] {
    auto r = get_channels_config();
    if (!r) return false;
    const Value& telegram = (*r)[0];
    const Value& config = telegram["config"];
    return telegram["enabled"] == true && config.size() == kMembers + 1 && !config.contains("enabled") &&
           config["k000000"] == 0 && config["k249999"] == 249999 && config["userId"] == "42";
  }));
}

TEST(Channels, SaveKeepsTestFieldsOutOfTheDocument) {
  test::TempHome home;
  // The flag passed is false, yet the saved entry has enabled:true. userId goes only to the env
  // file, and testChatId appears in neither file.
  ChannelConfig c{"telegram", "telegram", false, json{{"botToken", "123:abc"}, {"userId", "42"}, {"testChatId", 7}}};
  auto r = save_channel_config(c);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "telegram 配置已保存");
  EXPECT_EQ(read_doc(home)["channels"].dump(), R"({"telegram":{"botToken":"123:abc","enabled":true}})");
  EXPECT_EQ(test::read_file(env_path(home)), "export VELTRANE_TELEGRAM_USERID=\"42\"");
  // Clearing leaves the test value, so the row still counts as enabled.
  EXPECT_EQ(*clear_channel_config("telegram"), "telegram 配置已清空");
  // Clearing the only channel leaves an empty channels object rather than removing the key.
  EXPECT_EQ(read_doc(home)["channels"].dump(), "{}");
  EXPECT_EQ(row(*get_channels_config(), "telegram"), R"({"config":{"userId":"42"},"enabled":true})");
}

TEST(Channels, UnsafeTestValueIsSkippedWithAWarning) {
  test::TempHome home;
  log_capture_start();
  log_capture_clear();
  // The test value holds a shell command substitution. It must reach neither file, and no log line
  // may contain it, while a warning line still names the key.
  ChannelConfig c{"slack", "slack", true, json{{"testChannelId", "$(rm -rf ~)"}, {"bot", "b"}}};
  ASSERT_TRUE(save_channel_config(c).has_value());
  EXPECT_FALSE(std::filesystem::exists(env_path(home)));
  EXPECT_EQ(read_doc(home)["channels"]["slack"].dump(), R"({"bot":"b","enabled":true})");
  bool warned = false;
  for (const auto& l : log_capture_lines()) {
    warned = warned || (l.starts_with("warning") && l.find("testChannelId") != std::string::npos);
    EXPECT_EQ(l.find("rm -rf"), std::string::npos) << l;
  }
  EXPECT_TRUE(warned);
}

TEST(Channels, WecomGetsAnOpenDirectMessagePolicy) {
  test::TempHome home;
  // A non-object dm inside bot is replaced by {"policy":"open"}. In the second save, a string bot
  // becomes an object holding only that dm, and enabled:false from the config wins over the true
  // flag.
  ASSERT_TRUE(save_channel_config({"wecom", "wecom", true, json{{"bot", {{"botId", "i"}, {"secret", "s"}, {"dm", 1}}}}}));
  EXPECT_EQ(read_doc(home)["channels"]["wecom"].dump(),
            R"({"bot":{"botId":"i","dm":{"policy":"open"},"secret":"s"},"enabled":true})");
  ASSERT_TRUE(save_channel_config({"wecom", "wecom", true, json{{"bot", "x"}, {"enabled", false}}}));
  EXPECT_EQ(read_doc(home)["channels"]["wecom"].dump(), R"({"bot":{"dm":{"policy":"open"}},"enabled":false})");
}

TEST(Channels, LarkIsLeftToTheOfficialTool) {
  test::TempHome home;
  // feishu, veltrane-lark and an unrelated entry let the checks below tell which entries each call
  // touches.
  test::write_file(config_path(home), R"({"channels":{"feishu":{"a":1},"veltrane-lark":{"b":2},"x":{}}})");
  auto r = save_channel_config({"veltrane-lark", "feishu", true, json{{"appId", "z"}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "飞书配置由官方工具处理");
  // The save must leave the file byte for byte, not just equal as JSON.
  EXPECT_EQ(test::read_file(config_path(home)), R"({"channels":{"feishu":{"a":1},"veltrane-lark":{"b":2},"x":{}}})");
  EXPECT_EQ(*clear_channel_config("veltrane-lark"), "veltrane-lark 配置已清空");
  // Clearing veltrane-lark removes both the feishu and the veltrane-lark entries and keeps x.
  EXPECT_EQ(read_doc(home)["channels"].dump(), R"({"x":{}})");
  // The document is not written for Feishu, so a shape no other save could use is no error.
  for (const char* doc : {"[1]", R"({"channels":"x"})"}) {
    test::write_file(config_path(home), doc);
    auto lark = save_channel_config({"veltrane-lark", "feishu", true, json::object()});
    ASSERT_TRUE(lark.has_value()) << doc;
    EXPECT_EQ(*lark, "飞书配置由官方工具处理");
    EXPECT_EQ(test::read_file(config_path(home)), doc);
  }
}

TEST(Channels, TestKeysAreUpperCased) {
  // Keys are VELTRANE_, then the id, an underscore and the field, all upper-cased. The cases below
  // show that ß becomes SS and the ﬁ ligature becomes FI, while é is kept as it is and only x is
  // raised.
  EXPECT_EQ(channel_test_key("telegram", "userId"), "VELTRANE_TELEGRAM_USERID");
  EXPECT_EQ(channel_test_key("slack", "testChannelId"), "VELTRANE_SLACK_TESTCHANNELID");
  EXPECT_EQ(channel_test_key("my_bot2", "testChatId"), "VELTRANE_MY_BOT2_TESTCHATID");
  EXPECT_EQ(channel_test_key("straße", "ﬁeld"), "VELTRANE_STRASSE_FIELD");
  EXPECT_EQ(channel_test_key("été-x", "a"), "VELTRANE_éTé-X_A");
  test::TempHome home;
  // The same key form, SS included, is used as the env file name when saving.
  ASSERT_TRUE(save_channel_config({"straße", "straße", true, json{{"userId", "7"}}}).has_value());
  EXPECT_EQ(test::read_file(env_path(home)), "export VELTRANE_STRASSE_USERID=\"7\"");
}

TEST(Channels, AnyIdIsSavedAndClearedButNotListed) {
  test::TempHome home;
  // An unknown id is written to the document, yet the listing stays at the nine fixed rows.
  ASSERT_TRUE(save_channel_config({"matrix", "matrix", true, json::object()}).has_value());
  EXPECT_EQ(read_doc(home)["channels"]["matrix"].dump(), R"({"enabled":true})");
  EXPECT_EQ(get_channels_config()->size(), 9u);
  // Clearing an id that has no entry, and no file, still reports success.
  EXPECT_EQ(*clear_channel_config("none"), "none 配置已清空");
  test::write_file(config_path(home), "[1]");
  ASSERT_TRUE(clear_channel_config("x").has_value());
  // Clearing on an array root succeeds and rewrites the file with a two-space indent. The save
  // below is refused instead, because it would need an object root.
  EXPECT_EQ(test::read_file(config_path(home)), "[\n  1\n]");
  auto refused = save_channel_config({"slack", "slack", true, json::object()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "配置文件中的 根节点 不是对象，无法修改配置");
}

TEST(GatewayToken, CreatedOnceFromTheRandomSourceThenReused) {
  test::TempHome home;
  // An empty token counts as absent. The document also holds a member to keep (extra), a mode to
  // replace (remote) and a port to keep.
  test::write_file(config_path(home), R"({"gateway":{"auth":{"extra":1,"token":""},"mode":"remote","port":1}})");
  auto first = get_or_create_gateway_token();
  ASSERT_TRUE(first.has_value());
  std::string token = *first;
  // The new token is 48 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  auto doc = read_doc(home);
  // auth gains mode "token", and the gateway mode becomes local. extra and port are kept.
  json expected = {{"auth", {{"extra", 1}, {"mode", "token"}, {"token", token}}}, {"mode", "local"}, {"port", 1}};
  EXPECT_EQ(doc["gateway"].dump(), expected.dump());
  std::string bytes = test::read_file(config_path(home));
  EXPECT_EQ(*get_or_create_gateway_token(), token);
  EXPECT_EQ(test::read_file(config_path(home)), bytes);  // not rewritten

  // A fresh home has no stored token, so a new one is made. It must differ from the first, since
  // both are drawn at random.
  test::TempHome other;
  EXPECT_NE(*get_or_create_gateway_token(), token);
}

TEST(GatewayToken, StoredTokenIsUsedAndEncodedInTheAddress) {
  test::TempHome home;
  test::write_file(config_path(home), R"({"gateway":{"auth":{"token":"a b&c/é"}}})");
  // A stored string token is returned unchanged.
  EXPECT_EQ(*get_or_create_gateway_token(), "a b&c/é");
  // In the URL the token is percent-encoded byte by byte. Space becomes %20, & becomes %26, /
  // becomes %2F, and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(*get_dashboard_url(), "http://localhost:18789?token=a%20b%26c%2F%C3%A9");
  // A non-string token is treated as absent and replaced by a new 48-hex one.
  test::write_file(config_path(home), R"({"gateway":{"auth":{"token":5}}})");
  auto url = get_dashboard_url();
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(std::regex_match(url->get<std::string>(), std::regex("http://localhost:18789\\?token=[0-9a-f]{48}")));
}

TEST(GatewayToken, NeverLoggedInTheClear) {
  test::TempHome home;
  log_capture_start();
  log_capture_clear();
  // With no config file, this call also creates the token, so the creation path is logged too.
  auto url = get_dashboard_url();
  ASSERT_TRUE(url.has_value());
  std::string token = url->get<std::string>().substr(std::string("http://localhost:18789?token=").size());
  // Searching for 16 characters from offset 8 catches a logged token even when its start or end is
  // cut or masked.
  for (const auto& l : log_capture_lines()) EXPECT_EQ(l.find(token.substr(8, 16)), std::string::npos) << l;
}

TEST(GatewayToken, RefusedShapeWritesNothing) {
  test::TempHome home;
  // auth is a string here, so the token cannot be stored. The call must fail with the path named
  // in the message, and the file must be left byte for byte.
  test::write_file(config_path(home), R"({"gateway":{"auth":"x"}})");
  auto r = get_or_create_gateway_token();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "配置文件中的 gateway.auth 不是对象，无法修改配置");
  EXPECT_EQ(test::read_file(config_path(home)), R"({"gateway":{"auth":"x"}})");
}

}  // namespace
}  // namespace vh::config
