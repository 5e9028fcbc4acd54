// The window shell's GTK-free rules: the plugin permission table, the shell's open pattern and
// navigation rules, how request paths find the embedded front end, the reading of bridge calls,
// where downloads are saved, how events on their way to the page hold back their senders, the
// opener's failure line and the console logger's filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "host/acl.h"
#include "host/assets.h"
#include "host/bridge_message.h"
#include "host/downloads.h"
#include "host/event_flow.h"
#include "host/plugin.h"
#include "host/url_rules.h"
#include "host/user_dirs.h"
#include "support/test_env.h"

namespace vh::host {
namespace {

// Reads the capability JSON that ships in the source tree; nlohmann::json::parse throws if the
// file is not valid JSON.
Acl shipped_acl() {
  std::string text = test::read_file(std::string(VH_SOURCE_DIR) + "/app-config/capabilities/default.json");
  return Acl::from_capability(nlohmann::json::parse(text));
}

// Each key has the form "plugin:<name>|<command>" and must be allowed for the label "main" and
// nothing else.
TEST(HostAcl, ShippedTableHoldsExactly124PluginCommandsForMain) {
  Acl acl = shipped_acl();
  EXPECT_EQ(acl.size(), 124u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, labels] : acl.entries()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_EQ(labels, std::set<std::string>{"main"}) << key;
    // substr(7, ...) skips the seven characters of "plugin:" and stops at '|', so
    // "plugin:app|version" counts under "app".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  std::map<std::string, int> expected{{"app", 7},   {"event", 4},   {"fs", 9},        {"image", 5},
                                      {"menu", 22}, {"notification", 16}, {"path", 8},  {"process", 2},
                                      {"resources", 1}, {"shell", 5}, {"tray", 11},     {"updater", 4},
                                      {"webview", 4}, {"window", 26}};
  // The expected counts add up to 124, so adding or moving any command changes exactly one of
  // them.
  EXPECT_EQ(per_plugin, expected);
}

TEST(HostAcl, AllowsOnlyListedKeysForTheMainWindow) {
  Acl acl = shipped_acl();
  for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:updater|check", "plugin:updater|download_and_install",
                          "plugin:process|restart", "plugin:process|exit", "plugin:shell|open",
                          "plugin:fs|read_file", "plugin:notification|is_permission_granted"})
    EXPECT_TRUE(acl.allows(key, "main")) << key;
  struct Case { const char* key; const char* label; };
  // Matching is exact: another label, a different case, a truncated name, a trailing space and a
  // command without the plugin prefix are all refused.
  for (Case c : {Case{"plugin:clipboard-manager|read_text", "main"},
                 Case{"plugin:app|version", "other"}, Case{"plugin:app|Version", "main"},
                 Case{"plugin:app|versio", "main"}, Case{"plugin:app|version ", "main"},
                 Case{"get_config", "main"}})
    EXPECT_FALSE(acl.allows(c.key, c.label)) << c.key << " " << c.label;
  EXPECT_EQ(Acl::refusal("plugin:clipboard-manager|read_text"),
            "Command plugin:clipboard-manager|read_text not allowed by ACL");
}

TEST(HostUrlRules, ShellOpenPattern) {
  for (const char* ok : {"https://example.com/docs#x", "http://a.b", "mailto:someone@x.org",
                         "tel:12345", "https://localhost:1420/"})
    EXPECT_TRUE(shell_open_allowed(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https://x",
                          "ftp://example.com", "mailto:", " https://example.com", "/usr/bin/xterm",
                          "veltrane://localhost/index.html", "smb://host/share"})
    EXPECT_FALSE(shell_open_allowed(bad)) << bad;
}

// The pattern the shell's scope is defined by; only ever applied here, to short texts.
bool open_pattern_accepts(const std::string& path) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(path, pattern);
}

TEST(HostUrlRules, ShellOpenRuleAcceptsWhatThePatternAccepts) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"https://ab", true},          {"https://a", false},        {"http://a_", true},
      {"https://_.", true},          {"https://a\n", false},      {"https://a\r", false},
      {"https://ab\n", true},        {"https://a\nb", false},     {"https://a\x01"s, true},
      {"https://a\0"s, true},        {"https://a\xe4\xb8\xad", true}, {"https://\xe4\xb8\xad", false},
      {"https://.a", false},         {"https:/ab", false},        {"HTTPS://ab", false},
      {"mailto:a@b", true},          {"mailto:ab", true},         {"mailto:a", false},
      {"mailto:@a", false},          {"tel:12", true},            {"tel:+49", false},
      {"tel:1 ", true},              {"tel:1\u2028", true},       {"tel:1\r\n", false},
      {"x\nhttps://ab", false},      {"\nhttps://ab", false},     {"httpss://ab", false},
      {"https://ab\nhttps://ab", true},
  };
  for (const auto& [in, ok] : cases) {
    EXPECT_EQ(open_pattern_accepts(in), ok) << testing::PrintToString(in) << " (table)";
    EXPECT_EQ(shell_open_allowed(in), ok) << testing::PrintToString(in);
  }
  // Short texts from the characters that matter, each against the pattern itself.
  const std::string alphabet = "htpsmailo:/_aZ09.@ \n\r\t\0\xe2\x80\xa8\xc3\xff-"s;
  const std::string_view starts[] = {"", "http://", "https://", "mailto:", "tel:", "http", "https:/"};
  // The fixed seed makes any mismatch reproducible between runs.
  std::mt19937 rng(17);
  for (int i = 0; i < 40000; ++i) {
    std::string s(starts[rng() % std::size(starts)]);
    // Each generated text is a start from the list plus 0 to 8 characters from the alphabet.
    for (size_t n = rng() % 9; n > 0; --n) s += alphabet[rng() % alphabet.size()];
    // ASSERT stops at the first disagreement so that one input gets printed.
    ASSERT_EQ(shell_open_allowed(s), open_pattern_accepts(s)) << testing::PrintToString(s);
  }
}

TEST(HostUrlRules, ShellOpenRuleTakesAMebibyteAddressOnAnOrdinaryThread) {
  // 1 << 20 is 1048576 bytes, and each input is checked on a new std::thread with the default
  // stack size.
  const std::string mib(1 << 20, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"https://" + mib, true},
      {"https://a/" + std::string(1 << 20, '.'), true},
      {"mailto:" + mib + "@example.com", true},
      {"tel:1\n" + mib, false},
      {"http://" + std::string(1 << 20, '\n'), false},
  };
  for (const auto& [in, ok] : cases) {
    // Starts as the opposite of the expected answer, so a thread that never assigns it fails the
    // check.
    bool allowed = !ok;
    std::thread([&, &in = in] { allowed = shell_open_allowed(in); }).join();  // default stack
    EXPECT_EQ(allowed, ok) << in.substr(0, 16);
  }
}

TEST(HostUrlRules, ExternalAddressesAndOrigins) {
  // The scheme is compared without regard to case, and tel counts as external.
  EXPECT_TRUE(is_external_address("HTTPS://example.com"));
  EXPECT_TRUE(is_external_address("tel:1"));
  EXPECT_FALSE(is_external_address("veltrane://localhost/"));
  EXPECT_FALSE(is_external_address("file:///tmp"));
  // The origin keeps scheme, host and port and drops path and query; about:blank has none, which
  // gives an empty string.
  EXPECT_EQ(uri_origin("veltrane://localhost/assets/x.js?v=1"), "veltrane://localhost");
  EXPECT_EQ(uri_origin("http://localhost:1420"), "http://localhost:1420");
  EXPECT_EQ(uri_origin("about:blank"), "");
}

TEST(HostUrlRules, AddressesInLogLinesKeepNoQueryFragmentOrCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:18789/?token=abc123", "http://127.0.0.1:18789/"},
      {"https://example.com/docs#access_token=x", "https://example.com/docs"},
      {"https://user:pw@example.com/a?b#c", "https://example.com/a"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"mailto:team@example.com?subject=key", "mailto:team@example.com"},
      {"about:blank", "about:blank"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(address_for_log(in), out) << in;
}

TEST(HostOpener, AFailedOpenLogsTheAddressWithoutItsQuery) {
  test::TempDir empty;  // PATH without any opener: the spawn fails
  log_capture_start();
  // The capture is cleared so only the lines from this call are counted.
  log_capture_clear();
  Result<void> r;
  {
    // PATH points at an empty directory, so no opener can be found; ScopedEnv restores it when the
    // block ends, before the checks.
    test::ScopedEnv path("PATH", empty.path());
    r = open_with_desktop("http://127.0.0.1:18789/?token=s3cr3t-t0ken#frag");
  }
  ASSERT_FALSE(r.has_value());
  int warnings = 0;
  for (const auto& line : log_capture_lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    if (line.find("打开地址失败 http://127.0.0.1:18789/: ") != std::string::npos) ++warnings;
  }
  // Exactly one warning names the address with its query and fragment removed, and neither the log
  // lines nor the error contain the token.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
}

std::string nested(int levels, std::string_view inner = "1") {
  // For example, nested(2) is "[[1]]".
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(HostBridgeCall, ReadsNameAndArgumentsAndRefusesMalformedCalls) {
  auto call = read_bridge_call(R"({"cmd":"save_env_value","args":{"key":"A","value":"b"}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->cmd, "save_env_value");
  EXPECT_EQ(call->args, nlohmann::json({{"key", "A"}, {"value", "b"}}));
  // A call without args reads as an empty object.
  call = read_bridge_call(R"({"cmd":"get_config"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->args, nlohmann::json::object());
  // Empty text, a cut-off object, an array, a missing cmd, a non-string cmd and trailing text all
  // fail with the "malformed call: " prefix.
  for (const char* bad : {"", "{", "[1]", R"({"args":{}})", R"({"cmd":7})", "{} x"}) {
    auto r = read_bridge_call(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("malformed call: ")) << r.error();
  }
}

TEST(HostBridgeCall, DepthIsBoundedLikeTheConfigReaderAndSizeIsBounded) {
  // cmd_first=false puts cmd after args, which shows the refusal still names the command even when
  // args is read first.
  auto with_config = [](const std::string& value, bool cmd_first = true) {
    return cmd_first ? R"({"cmd":"save_config","args":{"config":)" + value + "}}"
                     : R"({"args":{"config":)" + value + R"(},"cmd":"save_config"})";
  };
  // 127 levels inside an argument pass, as they do in the configuration reader.
  auto deepest = read_bridge_call(with_config(nested(127)));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(deepest->args["config"].dump(), nested(127));
  const std::string refusal =
      "invalid args `config` for command `save_config`: recursion limit exceeded";
  for (const std::string& text :
       {with_config(nested(128)), with_config(nested(100000)), with_config(nested(100000), false),
        with_config(R"({"a":)" + nested(127, R"({"b":1})") + "}")}) {
    auto r = read_bridge_call(text);
    ASSERT_FALSE(r.has_value()) << text.size();
    EXPECT_EQ(r.error(), refusal);
  }
  // Deeply nested and cut short: still the depth refusal, the stack untouched.
  auto cut = read_bridge_call(R"({"cmd":"x","args":{"k":)" + std::string(1000000, '['));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "invalid args `k` for command `x`: recursion limit exceeded");

  // The pad alone is kMaxCallBytes, so the surrounding JSON pushes the text over the limit; the
  // message gives the actual size and the limit.
  std::string big = R"({"cmd":"get_official_providers","args":{"pad":")" +
                    std::string(kMaxCallBytes, 'x') + "\"}}";
  auto r = read_bridge_call(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("invalid args `args` for command `get_official_providers`: "
                                   "the call of {} bytes exceeds the limit of {} bytes",
                                   big.size(), kMaxCallBytes));
}

TEST(HostDownloads, DirectoryNameAndAFreePath) {
  // A trailing slash is dropped; null, empty or the home directory itself, with or without a
  // slash, fall back to home + "/Downloads".
  EXPECT_EQ(download_dir("/home/u/下载", "/home/u"), "/home/u/下载");
  EXPECT_EQ(download_dir("/home/u/dl/", "/home/u"), "/home/u/dl");
  for (const char* unset : {(const char*)nullptr, "", "/home/u", "/home/u/"})
    EXPECT_EQ(download_dir(unset, "/home/u"), "/home/u/Downloads") << (unset ? unset : "null");

  // Only the last component after '/' or '\' is kept and leading dots are removed; ".." and ""
  // become "download", and a newline becomes '_'.
  const std::pair<const char*, const char*> names[] = {
      {"veltrane-helper-logs-2026-03-01.txt", "veltrane-helper-logs-2026-03-01.txt"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"..", "download"},
      {"", "download"},
      {"line\nbreak.txt", "line_break.txt"},
  };
  for (auto [in, out] : names) EXPECT_EQ(safe_file_name(in), out) << in;

  std::set<std::string> taken{"/d/logs.txt", "/d/logs (1).txt", "/d/noext", "/d/.hidden"};
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  // Numbering starts at 1 and goes before the extension: logs.txt and "logs (1).txt" are taken, so
  // the result is "logs (2).txt".
  EXPECT_EQ(free_download_path("/d", "logs.txt", exists), "/d/logs (2).txt");
  EXPECT_EQ(free_download_path("/d", "new.txt", exists), "/d/new.txt");
  EXPECT_EQ(free_download_path("/d", "noext", exists), "/d/noext (1)");
  // A leading dot is not treated as an extension, so the number goes at the end.
  EXPECT_EQ(free_download_path("/d", ".hidden", exists), "/d/.hidden (1)");
  // When every candidate is taken, the search gives up with nullopt instead of looping forever.
  EXPECT_EQ(free_download_path("/d", "x", [](const std::string&) { return true; }), std::nullopt);

  // On disk a dangling link counts as taken: nothing is written through it.
  test::TempDir dir;
  std::filesystem::create_symlink(dir.path() + "/elsewhere", dir.path() + "/logs.txt");
  // Without a callback the disk is checked, and a dangling link counts as taken, so nothing is
  // written through it.
  EXPECT_EQ(free_download_path(dir.path(), "logs.txt"), dir.path() + "/logs (1).txt");
}

std::string times(std::string_view s, int n) {
  // Repeats s n times; n of 0 or less gives "".
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

TEST(HostDownloads, LongNamesAreCutBeforeTheExtensionAndOnACharacterBoundary) {
  // The limit is 200 bytes; 中 is 3 bytes in UTF-8. With ".json" (5 bytes), 195 bytes remain, which
  // is 32 pairs of 6 bytes plus one 3-byte character. With ".md", 197 remain and 49 four-byte
  // characters fill 196. With no extension, 66 characters fill 198.
  const std::pair<std::string, std::string> names[] = {
      // 214 bytes: the stem keeps whole characters in the 196 bytes left beside ".txt".
      {times("中", 70) + ".txt", times("中", 65) + ".txt"},
      {"a" + times("中", 70) + ".txt", "a" + times("中", 65) + ".txt"},
      {times("导出", 40) + "日志.json", times("导出", 32) + "导.json"},
      {times("😀", 60) + ".md", times("😀", 49) + ".md"},
      // Without an extension, or with an ending too long to be one: cut at the end.
      {times("中", 70), times("中", 66)},
      {times("中", 70) + "." + times("说明", 5), times("中", 66)},
      {"v1.2 " + times("发布说明", 20), "v1.2 " + times("发布说明", 16) + "发"},
      {times("x", 250) + ".tar.gz", times("x", 197) + ".gz"},
      // At most 200 bytes: as it was.
      {times("中", 65) + "abcde", times("中", 65) + "abcde"},
      {"." + times("中", 65) + ".txt", times("中", 65) + ".txt"},
  };
  // Only the last dot starts an extension, so ".tar.gz" keeps ".gz" beside 197 x's. An ending of
  // 31 bytes is too long to be one, so it is cut at the end; "v1.2 ..." fills exactly 200 bytes.
  for (const auto& [in, out] : names) {
    std::string got = safe_file_name(in);
    EXPECT_EQ(got, out) << in;
    EXPECT_LE(got.size(), 200u) << in;
    // Every result stays within the limit and never splits a multibyte character.
    EXPECT_TRUE(is_valid_utf8(got)) << in;
  }
}

TEST(HostUserDirs, RelativeXdgValuesAreIgnored) {
  const std::optional<std::string> home = "/home/u";
  // An absolute value is used as it is; null, empty or relative values fall back to home plus the
  // suffix, and a relative or missing home gives nullopt.
  EXPECT_EQ(xdg_base_dir("/data", home, "/.local/share"), "/data");
  EXPECT_EQ(xdg_base_dir(nullptr, home, "/.local/share"), "/home/u/.local/share");
  EXPECT_EQ(xdg_base_dir("", home, "/.cache"), "/home/u/.cache");
  EXPECT_EQ(xdg_base_dir("rel/data", home, "/.local/share"), "/home/u/.local/share");
  EXPECT_EQ(xdg_base_dir("rel/data", std::string("relhome"), "/.local/share"), std::nullopt);
  EXPECT_EQ(xdg_base_dir(nullptr, std::nullopt, "/.cache"), std::nullopt);
}

// Steps of the main loop and the page, as EventFlow sees them (one event each).
enum class Flow { Queue, Hand, Drop, Ran, OldRan, Idle, NewPage, Release };

// Each case replays its steps on a window of 3. Hand enters, takes the id evaluating() gives and
// dequeues as handed; Drop dequeues as dropped; Ran completes the latest id and OldRan the first.
// For example, three Hands fill the window, and one Ran frees a place.
TEST(HostEventFlow, PlacesAreHeldUntilTheEventRanOrTheMainLoopWasIdle) {
  using enum Flow;
  struct Case {
    const char* name;
    std::vector<Flow> steps;
    bool room;
  };
  const Case cases[] = {
      {"queued events fill the window", {Queue, Queue, Queue}, false},
      {"handed over, not yet run", {Hand, Hand, Hand}, false},
      {"one of them ran", {Hand, Hand, Hand, Ran}, true},
      {"dropped, main loop not yet idle", {Drop, Drop, Drop}, false},
      {"dropped, then idle", {Drop, Drop, Drop, Idle}, true},
      {"idle frees no handed event", {Hand, Hand, Drop, Idle, Drop}, false},
      {"a dead page's scripts stop counting", {Hand, Hand, Hand, NewPage}, true},
      {"after a dead page the window still fills",
       {Hand, Hand, Hand, NewPage, Queue, Queue, Queue}, false},
      {"after a dead page dropped events still count", {Hand, NewPage, Drop, Drop, Drop}, false},
      {"late completions from the old page free nothing",
       {Hand, Hand, Hand, NewPage, Hand, Hand, Hand, OldRan, OldRan, OldRan}, false},
      {"the new page's own completion does", {Hand, NewPage, Hand, Hand, Hand, OldRan, Ran}, true},
      {"more completions than scripts", {Hand, Ran, Ran, Queue, Queue, Queue}, false},
      {"the window going away", {Hand, Drop, Queue, Release}, true},
  };
  for (const auto& c : cases) {
    EventFlow flow(3);
    // first keeps the id of the first handed event, so OldRan can play a completion that arrives
    // after new_page from the old page.
    uint64_t first = 0, last = 0;
    bool any = false;
    for (Flow step : c.steps) {
      switch (step) {
        case Queue: flow.enter(false); break;
        case Hand:
          flow.enter(false);
          last = flow.evaluating();
          if (!any) first = last;
          any = true;
          flow.dequeued(true);
          break;
        case Drop: flow.enter(false); flow.dequeued(false); break;
        case Ran: flow.evaluated(last); break;
        case OldRan: flow.evaluated(first); break;
        case Idle: flow.settle_dropped(); break;
        case NewPage: flow.new_page(); break;
        case Release: flow.release(); break;
      }
    }
    EXPECT_EQ(flow.has_room(), c.room) << c.name;
  }
}

TEST(HostEventFlow, OneIdleSettlesEachRunOfDropsAndWaitersGetThrough) {
  EventFlow flow(2);
  flow.enter(false);
  // dequeued(false) returns true only for the first drop of a run, asking the caller for one idle
  // settle; later drops return false until settle_dropped.
  EXPECT_TRUE(flow.dequeued(false)) << "the first drop asks for an idle settle";
  flow.enter(false);
  EXPECT_FALSE(flow.dequeued(false)) << "one is already asked for";
  flow.settle_dropped();
  flow.enter(false);
  EXPECT_TRUE(flow.dequeued(false)) << "a new run of drops asks again";
  flow.enter(false);
  flow.dequeued(false);

  // A waiter blocked on the full window: a dead page does not let it through, the main loop
  // going idle does; the window going away lets every later waiter through at once.
  auto waiter = std::async(std::launch::async, [&] { flow.enter(true); });
  flow.new_page();
  EXPECT_FALSE(flow.has_room());
  flow.settle_dropped();
  // The 30 s bound turns a hang into a failure instead of a stalled suite.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  flow.enter(false);
  auto late = std::async(std::launch::async, [&] { flow.enter(true); });
  // After release, an enter(true) on a full window returns at once.
  flow.release();
  ASSERT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(HostAssets, RequestPathsFallBackLikeASinglePageApp) {
  std::set<std::string> table{"/index.html", "/logo.png", "/assets/index-abc.js", "/docs.html",
                              "/guide/index.html"};
  auto has = [&](const std::string& p) { return table.contains(p); };
  struct Case { const char* uri; std::optional<std::string> served; };
  for (const Case& c : {
           // The query and fragment are stripped and percent escapes are decoded; a path without
           // an extension tries ".html", then "/index.html", then the root page. A missing file
           // with an extension gives nullopt instead of the root page.
           Case{"veltrane://localhost/", "/index.html"},
           Case{"veltrane://localhost", "/index.html"},
           Case{"veltrane://localhost/logo.png?x=1#top", "/logo.png"},
           Case{"veltrane://localhost/assets/index-abc.js", "/assets/index-abc.js"},
           Case{"veltrane://localhost/docs", "/docs.html"},
           Case{"veltrane://localhost/guide", "/guide/index.html"},
           Case{"veltrane://localhost/guide/", "/guide/index.html"},
           Case{"veltrane://localhost/settings/advanced", "/index.html"},
           Case{"veltrane://localhost/%6cogo.png", "/logo.png"},
           Case{"veltrane://localhost/assets/index-old.js", std::nullopt},
           Case{"veltrane://localhost/assets/missing.css", std::nullopt},
       })
    EXPECT_EQ(resolve_asset(request_path(c.uri), has), c.served) << c.uri;
}

TEST(HostAssets, ContentTypes) {
  EXPECT_EQ(mime_type("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(mime_type("/assets/index-abc.css"), "text/css");
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/pelk.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/logo.png"), "image/png");
  // An unknown or missing extension gives application/octet-stream.
  EXPECT_EQ(mime_type("/LICENSE"), "application/octet-stream");
}

// Run in a child process (the logger is installed once per process): installs the logger with
// the filter from VH_LOG_TEST_FILTER (unset: none) and writes one line per level and target.
TEST(LogChild, DISABLED_WriteLines) {
  vh::init_logging(std::getenv("VH_LOG_TEST_FILTER"), "never");
  vh::logger("veltrane_helper").info("start-info");
  vh::logger("veltrane_helper").debug("start-debug");
  vh::logger("veltrane_helper::commands::service").debug("service-debug");
  vh::logger("veltrane_helper::commands::service").warn("service-warn");
  // This target's name extends the service target's without a :: boundary; the filter cases show
  // that a directive for the service target does not reach it.
  vh::logger("veltrane_helper::commands::servicex").debug("servicex-debug");
  vh::logger("veltrane_helper::utils::shell").debug("shell-debug");
  vh::logger("veltrane_helper::utils::shell").error("shell-error");
}

TEST(ConsoleLogger, FiltersByLevelAndTargetAndWarnsAboutBadParts) {
  struct Case {
    const char* filter;  // nullptr: the variable is not set
    std::set<std::string> shown;
    std::vector<std::string> warnings;
  };
  const std::set<std::string> info_and_up{"start-info", "service-warn", "shell-error"};
  // Unset or empty means info and up. A bare level sets the default; target=level covers that
  // target and its :: children; a bare target shows every level for it. Spaces around parts are
  // trimmed, empty parts are skipped silently, and a bad part is warned about while the rest still
  // applies.
  const Case cases[] = {
      {nullptr, info_and_up, {}},
      {"", info_and_up, {}},
      {"debug",
       {"start-info", "start-debug", "service-debug", "service-warn", "servicex-debug",
        "shell-debug", "shell-error"},
       {}},
      {"info,veltrane_helper::commands::service=debug",
       {"start-info", "service-debug", "service-warn", "shell-error"},
       {}},
      {" warn , veltrane_helper::utils = debug ", {"service-warn", "shell-debug", "shell-error"}, {}},
      {"veltrane_helper::utils", {"shell-debug", "shell-error"}, {}},
      {"foo=bar=baz", info_and_up, {"invalid logging spec 'foo=bar=baz'"}},
      {"=info", info_and_up, {"invalid logging spec '=info'"}},
      {"info,,x=y", info_and_up, {"invalid logging spec 'x=y'"}},
      {"error,info/foo", {"shell-error"}, {"invalid logging spec 'info/foo'"}},
      {"veltrane helper,warn", {"service-warn", "shell-error"}, {"invalid logging spec 'veltrane helper'"}},
  };
  // The test binary runs itself, so each filter gets a fresh process where the logger can be
  // installed.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> all{"start-info",     "start-debug", "service-debug",
                                     "service-warn",   "servicex-debug", "shell-debug",
                                     "shell-error"};
  for (const auto& c : cases) {
    std::string label = c.filter ? std::string("filter '") + c.filter + "'" : "no filter";
    // The variable is removed so a value inherited from the environment cannot leak into the unset
    // case; when a filter is given, it is set instead.
    ProcessOptions opts{.program = self,
                        .args = {"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=LogChild.DISABLED_WriteLines"},
                        .env_remove = {"VH_LOG_TEST_FILTER"}};
    if (c.filter) {
      opts.env = {{"VH_LOG_TEST_FILTER", c.filter}};
      opts.env_remove.clear();
    }
    auto run = run_capture(opts);
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << label << "\n" << run->out << run->err;
    std::vector<std::string> warnings;
    std::set<std::string> shown;
    std::istringstream lines(run->err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("warning: ")) {
        ASSERT_TRUE(line.ends_with(", ignoring it")) << line;
        // Strips "warning: " (9 bytes) and ", ignoring it" (13 bytes), leaving only the quoted
        // part.
        warnings.push_back(line.substr(9, line.size() - 9 - 13));
        continue;
      }
      // A message matches only when it follows "] " at the end of the line, so "service-debug" is
      // not found in a "servicex-debug" line.
      for (const auto& m : all)
        if (line.ends_with("] " + m)) shown.insert(m);
    }
    EXPECT_EQ(warnings, c.warnings) << label;
    EXPECT_EQ(shown, c.shown) << label << "\n" << run->err;
  }
  // The line carries the level and the target before the message.
  auto run = run_capture({.program = self,
                          .args = {"--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LogChild.DISABLED_WriteLines"},
                          .env_remove = {"VH_LOG_TEST_FILTER"}});
  ASSERT_TRUE(run.has_value());
  // Checks the exact spacing of the level and the target before the message.
  EXPECT_NE(run->err.find(" info  veltrane_helper] start-info\n"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace vh::host
