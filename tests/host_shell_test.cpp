// The window shell's GTK-free rules: the plugin permission table, the shell's open pattern and
// navigation rules, and how request paths find the embedded front end.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/acl.h"
#include "host/assets.h"
#include "host/url_rules.h"
#include "support/test_env.h"

namespace vh::host {
namespace {

Acl shipped_acl() {
  std::string text = test::read_file(std::string(VH_SOURCE_DIR) + "/app-config/capabilities/default.json");
  return Acl::from_capability(nlohmann::json::parse(text));
}

TEST(HostAcl, ShippedTableHoldsExactly124PluginCommandsForMain) {
  Acl acl = shipped_acl();
  EXPECT_EQ(acl.size(), 124u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, labels] : acl.entries()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_EQ(labels, std::set<std::string>{"main"}) << key;
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  std::map<std::string, int> expected{{"app", 7},   {"event", 4},   {"fs", 9},        {"image", 5},
                                      {"menu", 22}, {"notification", 16}, {"path", 8},  {"process", 2},
                                      {"resources", 1}, {"shell", 5}, {"tray", 11},     {"updater", 4},
                                      {"webview", 4}, {"window", 26}};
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

TEST(HostUrlRules, ExternalAddressesAndOrigins) {
  EXPECT_TRUE(is_external_address("HTTPS://example.com"));
  EXPECT_TRUE(is_external_address("tel:1"));
  EXPECT_FALSE(is_external_address("veltrane://localhost/"));
  EXPECT_FALSE(is_external_address("file:///tmp"));
  EXPECT_EQ(uri_origin("veltrane://localhost/assets/x.js?v=1"), "veltrane://localhost");
  EXPECT_EQ(uri_origin("http://localhost:1420"), "http://localhost:1420");
  EXPECT_EQ(uri_origin("about:blank"), "");
}

TEST(HostAssets, RequestPathsFallBackLikeASinglePageApp) {
  std::set<std::string> table{"/index.html", "/logo.png", "/assets/index-abc.js", "/docs.html",
                              "/guide/index.html"};
  auto has = [&](const std::string& p) { return table.contains(p); };
  struct Case { const char* uri; std::optional<std::string> served; };
  for (const Case& c : {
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
  EXPECT_EQ(mime_type("/LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace vh::host
