// The self-updater against a real HTTPS feed on 127.0.0.1 (a certificate authority made here,
// trusted through the test-only CA setting) with packages signed by the real minisign through
// scripts/sign-update.sh: offers, downloads with progress, installs by package kind, and every
// refusal leaves the installed application as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/test_env.h"
#include "support/update_feed.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/updater.h"

namespace vh::update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::appimage_bytes;
using test::base64;
using test::manifest_for;
using test::read_file;
using test::run_ok;
using test::world;
using test::write_file;

// A port nothing listens on.
int closed_port() {
  // The sockaddr is value-initialised, so its port is 0 and bind lets the kernel pick a free
  // loopback port. getsockname reads that port back, and close releases it, leaving the port with
  // no listener.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// An installed AppImage in its own directory.
struct Installed {
  // dir is declared before path, so dir.path() is already valid when path's default member
  // initialiser runs.
  test::TempDir dir;
  std::string path = dir.path() + "/Veltrane_Helper.AppImage";
  std::string old_content = "#!/bin/sh\necho old 2.6.1\n";
  // Mode 0750 is written on purpose so the install tests can check that a replacement keeps the
  // installed file's permissions.
  Installed() { write_file(path, old_content, 0750); }
  mode_t mode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
    // result compares directly with 0750.
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    // Names only, in directory order. The tests compare against a one-element vector, so the order
    // never matters.
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }
};

// Points the updater at the shared feed's manifest and trusts that feed's CA and minisign key. The
// current version is 2.6.1, the same version as Installed's old content. The connect and stall
// limits are short so that failing cases end quickly.
Settings settings_for(PackageKind kind, const std::string& appimage = "") {
  Settings s;
  s.endpoints = {world().url("latest.json")};
  s.pubkey = world().pub_b64;
  s.current_version = "2.6.1";
  s.kind = kind;
  s.appimage_path = appimage;
  s.http.ca_file = world().ca;
  s.http.connect_timeout_s = 5;
  s.http.stall_timeout_s = 10;
  return s;
}

// Collects progress callbacks as a sequence of event names. Consecutive progress calls collapse
// into one "Progress" entry, so a download of any chunk count reads Started, Progress, Finished.
// The chunk sizes are summed in bytes.
struct Recorded {
  std::vector<std::string> events;
  std::optional<uint64_t> length;
  uint64_t bytes = 0;
  // The callbacks capture this, so the Recorded object must outlive every use of the returned
  // Progress.
  Progress progress() {
    return {[this](std::optional<uint64_t> l) {
              events.push_back("Started");
              length = l;
            },
            [this](size_t n) {
              if (events.empty() || events.back() != "Progress") events.push_back("Progress");
              bytes += n;
            },
            [this] { events.push_back("Finished"); }};
  }
};

// ---------------------------------------------------------------------------------------------

TEST(UpdateSemver, PrecedenceFollowsPreReleaseRules) {
  // A strictly increasing list. Each neighbour pair is compared both ways. A leading 'v' is
  // accepted, and 10.0.0 after v2.0.0 shows that the numbers compare by value and not as text.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.2.0",         "v2.0.0",           "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(*a < *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(*b < *a) << ordered[i + 1] << " < " << ordered[i];
  }
  // Build metadata after '+' and the leading 'v' are both ignored when comparing for equality.
  EXPECT_TRUE(*parse_semver("1.0.0+build.1") == *parse_semver("v1.0.0+other"));
  // These are refused: missing or extra parts, leading zeros in numbers or numeric identifiers, an
  // empty pre-release or identifier, a doubled or lone 'v', a non-numeric part and leading white
  // space.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "vv1.2.3", "", "v",
                          "1.2.3-a..b", "1.2.x", " 1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Numeric identifiers rank by value even past 2^64, and below any alphanumeric identifier such as
// alpha. Any pre-release ranks below the plain release 1.0.0.
TEST(UpdateSemver, NumericPreReleaseIdentifiersHaveNoBound) {
  // Beyond 64 bits a numeric identifier still parses, prints back as written and ranks by value.
  const char* ordered[] = {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616",
                           "1.0.0-47419109022991090229", "1.0.0-47419109022991090229.1",
                           "1.0.0-99999999999999999999",  "1.0.0-100000000000000000000",
                           "1.0.0-alpha",                 "1.0.0"};
  for (const char* text : ordered) {
    auto v = parse_semver(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *parse_semver(ordered[i]), b = *parse_semver(ordered[i + 1]);
    EXPECT_TRUE(a < b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(b < a) << ordered[i + 1] << " < " << ordered[i];
  }
  EXPECT_TRUE(*parse_semver("1.0.0-47419109022991090229+b") ==
              *parse_semver("v1.0.0-47419109022991090229"));
  // Leading zeros are refused however long the number is. The major version, unlike a pre-release
  // identifier, is refused at 18446744073709551616, one past the 64-bit range.
  for (const char* bad : {"1.0.0-047419109022991090229", "1.0.0-rc.00", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// The patterns the feed's texts were once matched with, kept as the reference for short inputs.
bool date_by_pattern(const std::string& s) {
  // Anchored by regex_match. The date parts need digits only and no range, so 9999-99-99T99:99:99Z
  // passes. A fraction, when present, needs at least one digit, and the offset is Z, z or ±hh:mm.
  // Under std::regex's default grammar, \d is ASCII 0–9 only.
  static const std::regex re(
      R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  return std::regex_match(s, re);
}

std::optional<std::string> version_by_pattern(const std::string& s) {
  // Matches "version:" at the start or right after one white-space byte and takes the run of
  // non-space bytes after it. regex_search returns the leftmost match, so the first qualifying key
  // wins.
  static const std::regex re(R"((?:^|[\s])version:(\S+))");
  std::smatch m;
  if (!std::regex_search(s, m, re)) return std::nullopt;
  return m[1].str();
}

TEST(UpdateFeedText, DatesAndSignedVersionsAsThePatternsRead) {
  struct DateCase {
    std::string text;
    bool valid;
  };
  // These cases are checked against both the updater's is_rfc3339_date and the reference regex, so
  // the table also proves that the two agree. They include a trailing or leading newline, an
  // embedded NUL and non-ASCII digits.
  const DateCase dates[] = {
      {"2026-12-01T08:00:00Z", true},        {"2026-12-01t08:00:00z", true},
      {"2026-12-01 08:00:00+08:00", true},   {"2026-12-01T08:00:00.5-05:30", true},
      {"2026-12-01T08:00:00.123456789Z", true}, {"9999-99-99T99:99:99Z", true},
      {"2026-12-01T08:00:00", false},        {"2026-12-01T08:00:00.Z", false},
      {"2026-12-01T08:00:00.1", false},      {"2026-12-01T08:00:00+0800", false},
      {"2026-12-01T08:00:00+08:00Z", false}, {"2026-12-01T08:00:00Zx", false},
      {"2026-12-01T08:00:00Z\n", false},     {"\n2026-12-01T08:00:00Z", false},
      {" 2026-12-01T08:00:00Z", false},      {"2026-12-1T08:00:00Z", false},
      {"20261-12-01T08:00:00Z", false},      {"2026-12-01X08:00:00Z", false},
      {"2026-12-01T08:00:00+8:00", false},   {"2026-12-01T08:00:00..1Z", false},
      {std::string("2026-12-01T08:00:00\0Z", 21), false}, {"", false},
      {"2026-12-01", false},                 {"٢٠٢٦-12-01T08:00:00Z", false},
  };
  for (const auto& c : dates) {
    EXPECT_EQ(is_rfc3339_date(c.text), c.valid) << c.text;
    EXPECT_EQ(date_by_pattern(c.text), c.valid) << "reference: " << c.text;
  }
  struct VersionCase {
    std::string comment;
    std::optional<std::string> version;
  };
  // A value ends at the first white-space byte, \r included, and may contain a NUL. The key needs
  // a white-space byte or the start of text before it. In "version: version:3" the first key has
  // no value, so the search moves on to the second.
  const VersionCase comments[] = {
      {"timestamp:1700000000\tfile:a.AppImage\tversion:2.7.0", "2.7.0"},
      {"version:2.7.0 file:x", "2.7.0"},
      {"file:x version:v2.7.0-rc.1+b", "v2.7.0-rc.1+b"},
      {"file:x\vversion:1\fversion:2", "1"},
      {"xversion:1 version:2", "2"},
      {"version: version:3", "3"},
      {"version:", std::nullopt},
      {"version:\n2", std::nullopt},
      {"Version:2.7.0", std::nullopt},
      {"file:x\xc2\xa0version:2", std::nullopt},
      {"file:versions:2", std::nullopt},
      {"file:version:2", std::nullopt},
      {"", std::nullopt},
      {" version:caf\xc3\xa9\rnext", "caf\xc3\xa9"},
      {std::string("version:a\0b c", 13), std::string("a\0b", 3)},
  };
  for (const auto& c : comments) {
    EXPECT_EQ(trusted_comment_version(c.comment), c.version) << c.comment;
    EXPECT_EQ(version_by_pattern(c.comment), c.version) << "reference: " << c.comment;
  }
}

TEST(UpdateFeedText, ShortRandomTextsReadAsThePatternsReadThem) {
  // A fixed seed makes every run generate the same 60,000 inputs. pick(n) draws uniformly from 0
  // to n−1.
  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Dates: near misses of valid ones (a few random edits) and free strings of the same alphabet.
  const std::string date_alphabet = "0129-:Tt .Zz+x\n";
  const char* seeds[] = {"2026-12-01T08:00:00Z", "2026-12-01t08:00:00.25+08:00",
                         "2026-12-01 08:00:00.1z", "2026-12-01T08:00:00-05:30"};
  size_t dates_valid = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    // One input in three is free text of up to 31 alphabet characters. The rest start from a valid
    // seed and get up to three random inserts, deletes or replacements.
    if (i % 3 == 0) {
      for (size_t n = pick(32); n > 0; --n) s += date_alphabet[pick(date_alphabet.size())];
    } else {
      s = seeds[pick(std::size(seeds))];
      for (size_t edits = pick(4); edits > 0; --edits) {
        size_t at = pick(s.size() + 1);
        char c = date_alphabet[pick(date_alphabet.size())];
        switch (pick(3)) {
          case 0: s.insert(at, 1, c); break;
          // A delete or replace at the end position is skipped, while an insert there appends.
          case 1: if (at < s.size()) s.erase(at, 1); break;
          default: if (at < s.size()) s[at] = c; break;
        }
      }
    }
    bool want = date_by_pattern(s);
    dates_valid += want;
    // ASSERT stops at the first disagreement and prints the input in quotes, so the failing string
    // can be copied into the fixed table.
    ASSERT_EQ(is_rfc3339_date(s), want) << '"' << s << '"';
  }
  EXPECT_GT(dates_valid, 3000u) << "the edits leave enough valid dates to compare";
  // Trusted comments: pieces of the key, values and every kind of white space.
  const char* pieces[] = {"version:", "version", ":", "v", "ersion:", " ", "\t", "\n", "\r",
                          "\v", "\f", "2.7.0", "x", "\xc3\xa9", "file:a"};
  size_t versions_found = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    for (size_t n = pick(8); n > 0; --n) s += pieces[pick(std::size(pieces))];
    auto want = version_by_pattern(s);
    versions_found += want.has_value();
    ASSERT_EQ(trusted_comment_version(s), want) << '"' << s << '"';
  }
  EXPECT_GT(versions_found, 1000u);
}

// Runs on a freshly created std::thread, whose stack has the default size, with inputs of up to 1
// MiB. A matcher whose stack use grows with input length would crash the process here instead of
// failing a check.
TEST(UpdateFeedText, MegabyteTextsOnAThreadOfTheDefaultStack) {
  const std::string mib(1024 * 1024, '7');
  bool done = false;
  std::thread([&] {
    EXPECT_TRUE(is_rfc3339_date("2026-12-01T08:00:00." + mib + "Z"));
    EXPECT_TRUE(is_rfc3339_date("2026-12-01T08:00:00." + std::string(40 * 1024, '1') + "+08:00"));
    EXPECT_FALSE(is_rfc3339_date("2026-12-01T08:00:00." + mib + "Zx"));
    EXPECT_FALSE(is_rfc3339_date(mib));
    EXPECT_EQ(trusted_comment_version("file:a version:" + mib + " b"), mib);
    EXPECT_EQ(trusted_comment_version(std::string(1024 * 1024, ' ') + "version:1"), "1");
    std::string near;
    while (near.size() < mib.size()) near += "xversion:1 ";
    EXPECT_FALSE(trusted_comment_version(near));
    done = true;
  }).join();
  // done is set only if the thread reached the end of its lambda before join returned.
  EXPECT_TRUE(done);
}

// Reads the public key that the application ships in app-config/app.json. It checks the key's
// base64 length and that it parses, compares its key ID text, and checks that a base64 text which
// is not a key is refused.
TEST(UpdateKey, TheShippedPublicKeyIsTheReleaseKey) {
  json app = json::parse(read_file(std::string(VH_SOURCE_DIR) + "/app-config/app.json"));
  std::string pubkey = app["plugins"]["updater"]["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  auto key = parse_public_key(pubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "DE2AC32B0AD3B9DA");
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nnot a key\n")));
}

TEST(UpdateCheck, OffersOnlyAStrictlyNewerVersionForThisPackageKind) {
  struct Case {
    const char* feed;
    bool offered;
  };
  // Only feed versions strictly above 2.6.1 by semver precedence give an offer. 2.6.1-rc.1 ranks
  // below 2.6.1, while 2.7.0-beta.1 ranks above it.
  for (Case c : {Case{"2.6.1", false}, Case{"2.6.0", false}, Case{"2.6.1-rc.1", false},
                 Case{"v2.6.2", true}, Case{"2.7.0-beta.1", true}}) {
    json m = manifest_for(c.feed, "linux-x86_64", world().url("generic.AppImage"), "sig");
    // The key of this build's kind wins over the generic one.
    m["platforms"]["linux-x86_64-appimage"] = {{"url", world().url("kind.AppImage")},
                                               {"signature", "sig2"}};
    world().publish_manifest(m);
    // The AppImage path "/x" is never read by check. It only has to be non-empty for the AppImage
    // kind.
    auto r = check(settings_for(PackageKind::AppImage, "/x"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.offered) << c.feed;
    if (!c.offered) continue;
    const Offer& o = **r;
    // substr skips the 'v' when the feed version has one, because the bool converts to 1 or 0. For
    // example "v2.6.2" gives "2.6.2".
    EXPECT_EQ(o.version, std::string(c.feed).substr(c.feed[0] == 'v'));
    EXPECT_EQ(o.current_version, "2.6.1");
    EXPECT_EQ(o.date, "2026-12-01T08:00:00Z");
    EXPECT_EQ(o.body, "修复若干问题");
    EXPECT_EQ(o.platform, "linux-x86_64-appimage");
    EXPECT_EQ(o.entry.url, world().url("kind.AppImage"));
  }
  // A deb build without its own key takes the generic entry.
  world().publish_manifest(manifest_for("2.7.0", "linux-x86_64", world().url("p.deb"), "s"));
  // A deb build has no "linux-x86_64-deb" key in this manifest, so the offer falls back to the
  // generic "linux-x86_64" entry.
  auto r = check(settings_for(PackageKind::Deb));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->platform, "linux-x86_64");
}

TEST(UpdateCheck, EveryFeedFailureIsAReadableRefusal) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> prepare;
    const char* text;
  };
  const Case cases[] = {
      {"no entry for this platform",
       [](Settings&) {
         world().publish_manifest(
             manifest_for("2.7.0", "windows-x86_64", world().url("a.msi"), "s"));
       },
       "更新清单中没有本平台（linux-x86_64-appimage）的安装包"},
      {"plain-http package",
       [](Settings&) {
         world().publish_manifest(manifest_for("2.7.0", "linux-x86_64-appimage",
                                               "http://127.0.0.1:1/a.AppImage", "s"));
       },
       "本平台安装包的地址不是 https，已拒绝"},
      {"feed down",
       [](Settings& s) { s.endpoints = {fmt::format("https://127.0.0.1:{}/latest.json", closed_port())}; },
       "无法连接更新服务器"},
      {"not JSON", [](Settings&) { write_file(world().www + "/latest.json", "<html>"); },
       "更新清单不是有效的 JSON"},
      {"bad version",
       [](Settings&) {
         world().publish_manifest(
             manifest_for("2.7", "linux-x86_64-appimage", world().url("a"), "s"));
       },
       "更新清单的版本号无效：2.7"},
      {"over 1 MiB",
       [](Settings&) {
         json m = manifest_for("2.7.0", "linux-x86_64-appimage", world().url("a"), "s");
         m["notes"] = std::string(1024 * 1024, 'x');
         world().publish_manifest(m);
       },
       "更新清单超过 1048576 字节的上限"},
      {"HTTP status", [](Settings& s) { s.endpoints = {world().url("status/500")}; },
       "更新服务器返回 HTTP 500"},
      {"redirect to http",
       [](Settings& s) { s.endpoints = {world().url("redirect-http/latest.json")}; },
       "不是 https，已拒绝"},
      {"endless redirects", [](Settings& s) { s.endpoints = {world().url("loop/0")}; },
       "重定向超过 5 次"},
      {"plain-http feed",
       [](Settings& s) { s.endpoints = {fmt::format("http://127.0.0.1:{}/latest.json", world().port)}; },
       "更新清单的地址不是 https"},
      {"untrusted certificate", [](Settings& s) { s.http.ca_file.reset(); },
       "TLS 连接失败，证书无法验证"},
  };
  // Each case starts from fresh Settings. The cases that only change the endpoint reuse whatever
  // manifest the feed last held.
  for (const auto& c : cases) {
    Settings s = settings_for(PackageKind::AppImage, "/x");
    c.prepare(s);
    auto r = check(s);
    ASSERT_FALSE(r) << c.name;
    // The cause only: the page and the log say that the check failed.
    EXPECT_EQ(r.error().find("检查更新失败"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.text), std::string::npos) << c.name << ": " << r.error();
  }
}

// is_https_url and check must agree. An accepted URL is offered verbatim, and a refused one is
// quoted in the error after the colon. The case built with an explicit length keeps its embedded
// NUL.
TEST(UpdateCheck, PackageAddressesLibcurlRefusesAreRefusedAtCheck) {
  struct Case {
    std::string url;
    bool offered;
  };
  const Case cases[] = {
      {world().url("a.AppImage"), true},
      {"HTTPS://user@127.0.0.1:1/a%20b?x=1#f", true},
      {"https://\n", false},
      {"https://a b/x", false},
      {"https://:443/x", false},
      {"https://@/x", false},
      {"https://a/\tx", false},
      {"https://a:99999/x", false},
      {"https://[::1/x", false},
      {std::string("https://127.0.0.1\0.evil/x", 25), false},
      {"https:///x", false},
      {"http://a/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_https_url(c.url), c.offered);
    world().publish_manifest(manifest_for("2.7.0", "linux-x86_64-appimage", c.url, "s"));
    auto r = check(settings_for(PackageKind::AppImage, "/x"));
    if (c.offered) {
      ASSERT_TRUE(r && *r) << (r ? "no offer" : r.error());
      EXPECT_EQ((*r)->entry.url, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("本平台安装包的地址不是 https，已拒绝：" + c.url), std::string::npos)
          << r.error();
    }
  }
}

TEST(UpdateCheck, AHugePublicationDateIsReadOnAWorkerThread) {
  // The plugin checks on a thread of its own: a date of any length must not end the program.
  for (size_t digits : {size_t{40 * 1024}, size_t{1000 * 1000}}) {
    json m = manifest_for("2.7.0", "linux-x86_64-appimage", world().url("a.AppImage"), "s");
    std::string date = "2026-12-01T08:00:00." + std::string(digits, '9') + "Z";
    m["pub_date"] = date;
    world().publish_manifest(m);
    std::optional<std::string> got;
    std::thread([&] {
      auto r = check(settings_for(PackageKind::AppImage, "/x"));
      if (!r || !*r) ADD_FAILURE() << (r ? "no offer" : r.error());
      else got = (*r)->date;
    }).join();
    EXPECT_EQ(got, date);
  }
}

// The offer of a published package (check must find it).
Offer offer_of(const Settings& s) {
  // Throws instead of asserting, so the helper can be called from the value-returning code of any
  // test. Google Test reports the exception with its text.
  auto r = check(s);
  if (!r || !*r) throw std::runtime_error(r ? "no offer" : r.error());
  return **r;
}

TEST(UpdateInstall, AppImageIsReplacedAtomicallyAfterVerification) {
  // 300 KiB whose byte i is i×7 mod 256, so a reordering or a truncation changes the content. The
  // first 16 bytes are replaced with the AppImage mark so that the kind check accepts the file.
  std::string content(300 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  content.replace(0, 16, appimage_bytes(""));
  struct Case {
    const char* name;
    const char* feed_version;
    const char* path;  // how the manifest points at the file
    bool legacy;       // a legacy (not pre-hashed) signature
    bool length_known;
  };
  // direct, https redirect, chunked and legacy signature. The chunked route sends no length, so
  // started gets no length. The legacy signature is made by minisign -l over the raw file and
  // keeps version:2.7.0 in its trusted comment.
  for (Case c : {Case{"direct", "2.7.0", "", false, true},
                 Case{"https redirect", "v2.7.0", "redirect/", false, true},
                 Case{"chunked", "2.7.0", "chunked/", false, false},
                 Case{"legacy signature", "2.7.0", "", true, true}}) {
    SCOPED_TRACE(c.name);
    Installed app;
    std::string sig = world().publish_package("new.AppImage", content, "2.7.0");
    if (c.legacy) {
      run_ok("minisign", {"-S", "-l", "-s", world().keys + "/test.key", "-m",
                          world().www + "/new.AppImage", "-x", world().www + "/legacy.minisig",
                          "-t", "version:2.7.0 file:new.AppImage"});
      sig = base64(read_file(world().www + "/legacy.minisig"));
    }
    world().publish_manifest(manifest_for(c.feed_version, "linux-x86_64-appimage",
                                          world().url(std::string(c.path) + "new.AppImage"), sig));
    Settings s = settings_for(PackageKind::AppImage, app.path);
    Recorded rec;
    auto r = download_and_install(s, offer_of(s), rec.progress());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(app.path), content);
    EXPECT_EQ(app.mode(), 0750u);
    // Only the installed file is left, so the download's temporary file is gone after the
    // replacement.
    EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
    EXPECT_EQ(rec.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(rec.bytes, content.size());
    if (c.length_known) EXPECT_EQ(rec.length, content.size());
    else EXPECT_FALSE(rec.length.has_value());
  }
}

TEST(UpdateInstall, EveryRefusalLeavesTheInstalledFileAsItWas) {
  // Starts with the AppImage mark, so that these cases fail on signature, version or transport and
  // not on the package kind.
  const std::string content = appimage_bytes("new 2.7.0\n" + std::string(100000, 'n'));
  struct Case {
    const char* name;
    // Publishes what the case needs; gives the manifest's URL path and signature.
    std::function<std::pair<std::string, std::string>()> publish;
    const char* text;
  };
  auto& w = world();
  const Case cases[] = {
      {"bad signature",
       [&] {
         std::string sig = w.publish_package("other.bin", "something else", "2.7.0");
         w.publish_package("new.AppImage", content, "2.7.0");
         return std::pair{std::string("new.AppImage"), sig};
       },
       "文件内容与签名不符"},
      {"other key id",
       [&] {
         return std::pair{std::string("new.AppImage"),
                          w.publish_package("new.AppImage", content, "2.7.0", w.other_key)};
       },
       "密钥 ID"},
      {"tampered file",
       [&] {
         std::string sig = w.publish_package("new.AppImage", content, "2.7.0");
         write_file(w.www + "/new.AppImage", content + "evil");
         return std::pair{std::string("new.AppImage"), sig};
       },
       "文件内容与签名不符"},
      {"tampered trusted comment",
       [&] {
         w.publish_package("new.AppImage", content, "2.7.0");
         std::string sigfile = read_file(w.www + "/new.AppImage.minisig");
         // The trusted comment is covered by minisign's global signature, so changing 2.7.0 to
         // 2.7.1 in the text (13 characters) breaks that signature while the file itself still
         // matches.
         sigfile.replace(sigfile.find("version:2.7.0"), 13, "version:2.7.1");
         return std::pair{std::string("new.AppImage"), base64(sigfile)};
       },
       "可信注释与签名不符"},
      {"signed version older than announced",
       [&] {
         // The version in the signed comment must equal the announced one. An older version (here)
         // or a newer one (next case) is refused alike.
         return std::pair{std::string("new.AppImage"),
                          w.publish_package("new.AppImage", content, "2.6.0")};
       },
       "签名中的版本 2.6.0 与更新清单公布的版本 2.7.0 不一致"},
      {"signed version other than announced",
       [&] {
         return std::pair{std::string("new.AppImage"),
                          w.publish_package("new.AppImage", content, "2.8.0")};
       },
       "签名中的版本 2.8.0 与更新清单公布的版本 2.7.0 不一致"},
      {"no version in the trusted comment",
       [&] {
         write_file(w.www + "/new.AppImage", content);
         // A signature made directly with minisign whose trusted comment names only the file, so
         // the comment carries no version.
         run_ok("minisign", {"-S", "-s", w.keys + "/test.key", "-m", w.www + "/new.AppImage",
                             "-t", "file:new.AppImage"});
         return std::pair{std::string("new.AppImage"),
                          base64(read_file(w.www + "/new.AppImage.minisig"))};
       },
       "可信注释中没有版本号"},
      {"not a signature",
       [&] {
         w.publish_package("new.AppImage", content, "2.7.0");
         return std::pair{std::string("new.AppImage"), base64("hello")};
       },
       "更新包签名格式无效"},
      {"truncated download",
       [&] {
         // The feed's truncated/ route serves the same package cut short, which the updater
         // reports as an incomplete file.
         return std::pair{std::string("truncated/new.AppImage"),
                          w.publish_package("new.AppImage", content, "2.7.0")};
       },
       "文件不完整"},
      {"redirect to http",
       [&] {
         return std::pair{std::string("redirect-http/new.AppImage"),
                          w.publish_package("new.AppImage", content, "2.7.0")};
       },
       "不是 https，已拒绝"},
      {"package missing",
       [&] {
         return std::pair{std::string("missing.AppImage"),
                          w.publish_package("new.AppImage", content, "2.7.0")};
       },
       "HTTP 404"},
  };
  // Each case gets a fresh Installed. After the refusal, the content, the 0750 mode and the single
  // directory entry must all be unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed app;
    auto [path, sig] = c.publish();
    w.publish_manifest(manifest_for("2.7.0", "linux-x86_64-appimage", w.url(path), sig));
    Settings s = settings_for(PackageKind::AppImage, app.path);
    Recorded rec;
    auto r = download_and_install(s, offer_of(s), rec.progress());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    EXPECT_EQ(read_file(app.path), app.old_content);
    EXPECT_EQ(app.mode(), 0750u);
    EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"})
        << "the temporary file is removed";
  }
}

// Each body is correctly signed for 2.7.0 and offered under the AppImage entry, so only the header
// check can refuse it. The check needs ELF and then 'A', 'I', 2 at bytes 8 to 10, within at least
// 11 bytes.
TEST(UpdateInstall, AnAppImageIsOnlyReplacedByAnAppImage) {
  // Correctly signed for the announced version, offered under the AppImage's entry.
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"Debian package", "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n"},
      {"RPM package", std::string("\xed\xab\xee\xdb\x03\x00 rpm payload", 17)},
      {"shell script", "#!/bin/sh\necho 2.7.0\n"},
      {"ELF without the AppImage mark", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00", 12) + "x"},
      {"type-1 AppImage", std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x01\x00", 12) + "x"},
      {"mark without ELF", std::string("\x7f" "ELG\x02\x01\x01\x00" "AI\x02\x00", 12) + "x"},
      {"shorter than the mark", std::string("\x7f" "ELF\x02\x01\x01\x00" "AI", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed app;
    std::string sig = world().publish_package("pkg", c.content, "2.7.0");
    world().publish_manifest(manifest_for("2.7.0", "linux-x86_64-appimage", world().url("pkg"), sig));
    Settings s = settings_for(PackageKind::AppImage, app.path);
    auto r = download_and_install(s, offer_of(s), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "下载的更新包不是 AppImage 程序，已拒绝（当前安装的 AppImage 保持不变）");
    EXPECT_EQ(read_file(app.path), app.old_content);
    EXPECT_EQ(app.mode(), 0750u);
    EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
  }
}

// The manifest and the package are each fetched through trickle/ with a 2 s stall window. The
// error must name what was being fetched and the window, and the installed file must be untouched.
TEST(UpdateHttp, ATricklingServerIsGivenUpOnForTheManifestAndThePackage) {
  // The feed's /trickle/ sends 2 bytes a second: above a 1 byte/s floor, far below 1 KiB/s.
  const std::string content = appimage_bytes(std::string(4096, 'p'));
  std::string sig = world().publish_package("new.AppImage", content, "2.7.0");
  struct Case {
    const char* name;
    std::function<Result<void>(Settings&)> run;
    const char* what;
  };
  const Case cases[] = {
      {"manifest",
       [&](Settings& s) -> Result<void> {
         world().publish_manifest(
             manifest_for("2.7.0", "linux-x86_64-appimage", world().url("new.AppImage"), sig));
         s.endpoints = {world().url("trickle/latest.json")};
         auto r = check(s);
         if (!r) return fail(r.error());
         return ok();
       },
       "下载更新清单的速度过慢"},
      {"package",
       [&](Settings& s) -> Result<void> {
         world().publish_manifest(manifest_for("2.7.0", "linux-x86_64-appimage",
                                               world().url("trickle/new.AppImage"), sig));
         return download_and_install(s, offer_of(s), {});
       },
       "下载更新包的速度过慢"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed app;
    Settings s = settings_for(PackageKind::AppImage, app.path);
    s.http.stall_timeout_s = 2;  // the shipped window is 60 s
    auto r = c.run(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.what), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("连续 2 秒低于 1 KiB/s"), std::string::npos) << r.error();
    EXPECT_EQ(read_file(app.path), app.old_content);
    EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
  }
  // The shipped default stall window, which the cases shorten to 2 s.
  EXPECT_EQ(HttpOptions{}.stall_timeout_s, 60);
}

// The trickling download keeps the worker inside download_and_install while the test thread
// removes unfinished downloads. For AppImage the file sits beside the installed one, and for deb
// it sits in temp_dir. In both cases one download file plus the installed file makes two.
TEST(UpdateLeftovers, DownloadsUnderWayAreRemovedOnTheWayOut) {
  const std::string content = appimage_bytes(std::string(4096, 'p'));
  for (PackageKind kind : {PackageKind::AppImage, PackageKind::Deb}) {
    SCOPED_TRACE(*kind_name(kind));
    Installed app;
    test::TempDir tmp;
    std::string key = "linux-x86_64-" + *kind_name(kind);
    std::string sig = world().publish_package("new.pkg", content, "2.7.0");
    world().publish_manifest(manifest_for("2.7.0", key, world().url("trickle/new.pkg"), sig));
    Settings s = settings_for(kind, app.path);
    s.temp_dir = tmp.path();
    s.http.stall_timeout_s = 2;
    Offer offer = offer_of(s);
    std::atomic<bool> started = false;
    Progress progress;
    progress.started = [&](std::optional<uint64_t>) { started = true; };
    Result<void> result;
    std::thread worker([&] { result = download_and_install(s, offer, progress); });
    // Waits up to 100 × 50 ms = 5 s for the download to report that it started, which is after its
    // file exists.
    for (int i = 0; i < 100 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(started);
    size_t files = app.entries().size() + std::distance(fs::directory_iterator(tmp.path()), {});
    EXPECT_EQ(files, 2u) << "the download's file exists while it runs";
    remove_unfinished_downloads();
    EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    worker.join();
    // Once its file has been removed under it, the worker's download ends in failure, and the old
    // AppImage stays.
    EXPECT_FALSE(result);
    EXPECT_EQ(read_file(app.path), app.old_content);
  }
}

// With a 10 s limit, the sweep removes only regular files named with the exact prefix and six
// characters that are older than the limit. The 11 s and 60 s files go. A fresh file, other names,
// links, directories, FIFOs, a locked file and, under root, another user's file stay.
TEST(UpdateLeftovers, OnlyOldOwnDownloadFilesAreSweptAtStart) {
  using namespace std::chrono_literals;
  Installed app;
  test::TempDir elsewhere;
  const std::string dir = app.dir.path() + "/";
  const std::string own = ".Veltrane_Helper.AppImage.update-";
  // Moves both the access and modification times back by the given seconds. AT_SYMLINK_NOFOLLOW
  // changes a link's own times and leaves its target alone.
  auto age = [](const std::string& path, int seconds) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  int held = -1;
  struct Case {
    const char* name;
    std::string entry;
    std::function<void(const std::string&)> make;
    bool swept;
  };
  auto file = [&](int seconds) {
    // seconds is captured by value, so each returned maker keeps its own age after file() returns.
    return [&, seconds](const std::string& p) {
      write_file(p, "partial download", 0600);
      age(p, seconds);
    };
  };
  const Case cases[] = {
      {"an old leftover", own + "a1B2c3", file(60), true},
      {"another old leftover", own + "ZZZZZZ", file(11), true},
      {"a fresh one (a download under way)", own + "d4E5f6", file(0), false},
      {"another AppImage's", ".Other.AppImage.update-a1B2c3", file(60), false},
      {"not the updater's pattern", own + "a1B2c", file(60), false},
      {"not the updater's pattern either", own + "a1B2c3.bak", file(60), false},
      {"without the leading dot", own.substr(1) + "a1B2c3", file(60), false},
      {"a symbolic link",
       own + "Lnk123",
       [&](const std::string& p) {
         write_file(elsewhere.path() + "/target", "keep me", 0600);
         age(elsewhere.path() + "/target", 60);
         fs::create_symlink(elsewhere.path() + "/target", p);
         age(p, 60);
       },
       false},
      {"a directory",
       own + "Dir123",
       [&](const std::string& p) {
         fs::create_directory(p);
         age(p, 60);
       },
       false},
      {"a FIFO",
       own + "Fif123",
       [&](const std::string& p) {
         ::mkfifo(p.c_str(), 0600);
         age(p, 60);
       },
       false},
      {"one a download holds",
       own + "Lck123",
       [&](const std::string& p) {
         file(60)(p);
         // flock locks regardless of the open mode, so a read-only descriptor is enough. The lock
         // is held through the sweep and released when held is closed.
         held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
         ::flock(held, LOCK_EX);
       },
       false},
  };
  for (const auto& c : cases) c.make(dir + c.entry);
  // Giving a file to another owner needs root, so that extra case exists only when the test runs
  // as root.
  bool other_owner = ::geteuid() == 0;  // only root can give a file away
  if (other_owner) {
    file(60)(dir + own + "Oth123");
    ASSERT_EQ(::chown((dir + own + "Oth123").c_str(), 65534, 65534), 0);
  }
  auto removed = sweep_unfinished_downloads(app.path, 10s);
  ::close(held);
  std::vector<std::string> expected_removed;
  for (const auto& c : cases) {
    // symlink_status looks at the entry itself, so a link counts as present whatever its target
    // is.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir + c.entry)), c.swept) << c.name;
    if (c.swept) expected_removed.push_back(dir + c.entry);
  }
  // The sweep's order is not relied on, so both lists are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  if (other_owner) EXPECT_TRUE(fs::exists(dir + own + "Oth123")) << "another user's file";
  EXPECT_EQ(read_file(elsewhere.path() + "/target"), "keep me");
  EXPECT_EQ(read_file(app.path), app.old_content);
}

// A package downloaded and kept for a later install belongs to the copy that keeps it: another
// copy starting meanwhile sweeps it no more than a download under way, however old it is.
TEST(UpdateLeftovers, APackageKeptForItsInstallIsNotSwept) {
  using namespace std::chrono_literals;
  Installed app;
  const std::string content = appimage_bytes("new 2.7.0\n" + std::string(4096, 'n'));
  std::string sig = world().publish_package("kept.AppImage", content, "2.7.0");
  world().publish_manifest(
      manifest_for("2.7.0", "linux-x86_64-appimage", world().url("kept.AppImage"), sig));
  Settings s = settings_for(PackageKind::AppImage, app.path);
  Offer offer = offer_of(s);
  // download alone leaves the verified package on disk and owned by the caller. Back-dating it by
  // 60 s makes it look like an old leftover to the sweep.
  auto package = download(s, offer, Progress{});
  ASSERT_TRUE(package) << package.error();
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 60;
  t[1] = t[0];
  // Flags 0 follow links, unlike the age helper of the previous test, so the package's own times
  // change.
  ASSERT_EQ(::utimensat(AT_FDCWD, package->path().c_str(), t, 0), 0);
  EXPECT_EQ(sweep_unfinished_downloads(app.path, 10s), std::vector<std::string>{});
  ASSERT_TRUE(fs::exists(package->path()));
  ASSERT_TRUE(install(s, offer, std::move(*package)));
  EXPECT_EQ(read_file(app.path), content);
  EXPECT_EQ(app.entries(), std::vector<std::string>{"Veltrane_Helper.AppImage"});
}

// A fake pkexec first on PATH: records its arguments and the file it was given.
struct FakePkexec {
  test::TempDir dir;
  std::string log = dir.path() + "/args", copy = dir.path() + "/copy";
  std::string tmp = dir.path() + "/tmp";
  test::ScopedEnv path;
  explicit FakePkexec(int code = 0)
      : path("PATH", dir.path() + "/bin:" + get_env("PATH").value_or("/usr/bin:/bin")) {
    fs::create_directories(tmp);
    write_file(dir.path() + "/bin/pkexec",
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\ncp \"$3\" '{}'\nexit {}\n",
                           log, copy, code),
               0755);
  }
  // The log exists only if the fake pkexec actually ran.
  bool called() const { return fs::exists(log); }
};

TEST(UpdateInstall, DebAndRpmGoThroughPkexecWithAnArgumentList) {
  const std::string deb = std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n") + "payload";
  const std::string rpm = std::string("\xed\xab\xee\xdb\x03\x00", 6) + "payload";
  struct Case {
    PackageKind kind;
    const std::string* content;
    const char* tool;
    const char* flag;
  };
  for (Case c : {Case{PackageKind::Deb, &deb, "dpkg", "-i"}, Case{PackageKind::Rpm, &rpm, "rpm", "-U"}}) {
    SCOPED_TRACE(c.tool);
    FakePkexec pkexec;
    std::string key = "linux-x86_64-" + *kind_name(c.kind);
    std::string sig = world().publish_package("pkg", *c.content, "2.7.0");
    world().publish_manifest(manifest_for("2.7.0", key, world().url("pkg"), sig));
    Settings s = settings_for(c.kind);
    s.temp_dir = pkexec.tmp;
    Recorded rec;
    auto r = download_and_install(s, offer_of(s), rec.progress());
    ASSERT_TRUE(r) << r.error();
    std::string args = read_file(pkexec.log);
    // The arguments must start with the tool, its flag and a path inside temp_dir, so the package
    // is handed over as a list and not through a shell line.
    ASSERT_TRUE(args.starts_with(fmt::format("{}\n{}\n{}/", c.tool, c.flag, pkexec.tmp))) << args;
    EXPECT_EQ(read_file(pkexec.copy), *c.content);
    // The downloaded package is deleted after pkexec has run.
    EXPECT_TRUE(fs::is_empty(pkexec.tmp)) << "the downloaded package is removed";
  }
}

TEST(UpdateInstall, DebAndRpmRefusals) {
  const std::string deb = "!<arch>\ndebian-binary   payload";
  struct Case {
    const char* name;
    std::string content;
    bool good_signature;
    int pkexec_code;
    const char* text;
  };
  for (const Case& c : {Case{"rpm bytes for a deb build", "\xed\xab\xee\xdb rpm", true, 0,
                             "不是 Debian 软件包"},
                        Case{"bad signature", deb, false, 0, "文件内容与签名不符"},
                        Case{"authorisation refused", deb, true, 126, "未获得管理员授权"},
                        Case{"dpkg fails", deb, true, 2, "退出码 2"}}) {
    SCOPED_TRACE(c.name);
    FakePkexec pkexec(c.pkexec_code);
    std::string sig = world().publish_package("pkg", c.content, "2.7.0");
    // Overwritten after signing, so the signature no longer matches what is served.
    if (!c.good_signature) write_file(world().www + "/pkg", c.content + "x");
    world().publish_manifest(manifest_for("2.7.0", "linux-x86_64-deb", world().url("pkg"), sig));
    Settings s = settings_for(PackageKind::Deb);
    s.temp_dir = pkexec.tmp;
    auto r = download_and_install(s, offer_of(s), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    // The cause only: the banner says that the installation failed.
    EXPECT_FALSE(r.error().starts_with("安装更新")) << r.error();
    // The two cases refused before pkexec use exit code 0, and the two that reach it use non-zero
    // codes, so pkexec_code != 0 also says whether pkexec was called.
    EXPECT_EQ(pkexec.called(), c.pkexec_code != 0) << "pkexec only runs for a verified package";
    EXPECT_TRUE(fs::is_empty(pkexec.tmp));
  }
}

// An Unknown kind cannot update itself. Both check and download_and_install, the latter given an
// offer made under deb settings, must name the new version and the package URL. The request log
// from index seen onward shows that the package was never fetched.
TEST(UpdateInstall, ACopyNoPackageInstalledSaysHowToGetTheNewVersion) {
  std::string sig = world().publish_package("pkg", "anything", "2.7.0");
  world().publish_manifest(manifest_for("2.7.0", "linux-x86_64", world().url("pkg"), sig));
  Settings s = settings_for(PackageKind::Unknown);
  size_t seen = world().requests().size();
  auto checked = check(s);
  ASSERT_FALSE(checked);
  Offer offer = offer_of(settings_for(PackageKind::Deb));
  auto r = download_and_install(s, offer, {});
  ASSERT_FALSE(r);
  for (const std::string& text : {checked.error(), r.error()}) {
    EXPECT_NE(text.find("无法自行更新"), std::string::npos) << text;
    EXPECT_NE(text.find("2.7.0"), std::string::npos) << text;
    EXPECT_NE(text.find(world().url("pkg")), std::string::npos) << text;
  }
  auto requests = world().requests();
  for (size_t i = seen; i < requests.size(); ++i) EXPECT_NE(requests[i], "/pkg") << "nothing downloaded";
  // Nothing newer: a plain "up to date", as for any copy.
  world().publish_manifest(manifest_for("2.6.1", "linux-x86_64", world().url("pkg"), sig));
  auto current = check(s);
  ASSERT_TRUE(current) << current.error();
  EXPECT_FALSE(current->has_value());
}

// Detection runs against fake dpkg-query and rpm that append their names to calls. The test checks
// the kind, the relaunch path, whether an AppImage tree is trusted and which managers were asked,
// in order. It also checks that nothing lands in HOME unless rpm was asked.
TEST(UpdateKind, TheAppImageIsTrustedOnlyFromInsideItAndRpmOnlyWithADatabase) {
  test::TempHome home;
  test::TempDir bin, root;
  test::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  const std::string calls = root.path() + "/calls";
  // The package managers record that they were asked; rpm then does what Debian's does when
  // no system database exists: it makes one in the home directory.
  auto fake = [&](const char* name, int code, const char* extra) {
    write_file(bin.path() + "/" + name,
               fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n{}exit {}\n", name, calls, extra, code),
               0755);
  };
  // A system rpm database, and the empty directory a Debian system with rpm has.
  const std::string rpm_db = root.path() + "/var-lib-rpm", empty_db = root.path() + "/empty-rpm";
  write_file(rpm_db + "/rpmdb.sqlite", "SQLite format 3");
  fs::create_directories(empty_db);
  // A mounted image, and a link to it (APPDIR may name the mount through one).
  const std::string mount = root.path() + "/.mount_veltr", link = root.path() + "/appdir-link";
  fs::create_directories(mount + "/usr/bin");
  fs::create_symlink(mount, link);
  const std::string in_image = mount + "/usr/bin/veltrane-helper";
  const std::string installed = "/usr/bin/veltrane-helper";
  struct Case {
    const char* name;
    std::optional<std::string> appimage, appdir;
    std::string exe;
    int dpkg, rpm;
    bool rpm_database;
    PackageKind kind;
    std::string relaunch;
    const char* asked;  // the package managers asked, in order
  };
  const Case cases[] = {
      {"this AppImage", "/opt/Veltrane.AppImage", mount, in_image, 0, 0, true,
       PackageKind::AppImage, "/opt/Veltrane.AppImage", ""},
      {"this AppImage, APPDIR through a link", "/opt/Veltrane.AppImage", link, in_image, 0, 0,
       true, PackageKind::AppImage, "/opt/Veltrane.AppImage", ""},
      {"a .deb copy started from another AppImage", "/opt/Terminal.AppImage",
       "/tmp/.mount_term", installed, 0, 0, true, PackageKind::Deb, installed, "dpkg-query"},
      {"a build started from another AppImage", "/opt/Terminal.AppImage", "/tmp/.mount_term",
       "/src/build/veltrane-helper", 1, 1, false, PackageKind::Unknown,
       "/src/build/veltrane-helper", "dpkg-query"},
      {"APPDIR only a text prefix of the executable's directory", "/opt/Terminal.AppImage",
       mount.substr(0, mount.size() - 1), in_image, 1, 0, true, PackageKind::Rpm, in_image,
       "dpkg-query rpm"},
      {"APPIMAGE without APPDIR", "/opt/Terminal.AppImage", std::nullopt, installed, 0, 0, true,
       PackageKind::Deb, installed, "dpkg-query"},
      {"an .rpm copy", std::nullopt, std::nullopt, installed, 1, 0, true, PackageKind::Rpm,
       installed, "dpkg-query rpm"},
      {"Debian with rpm installed, the file not dpkg's", std::nullopt, std::nullopt, installed,
       1, 0, false, PackageKind::Unknown, installed, "dpkg-query"},
      {"neither", std::nullopt, std::nullopt, installed, 1, 1, true, PackageKind::Unknown,
       installed, "dpkg-query rpm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv appimage("APPIMAGE", c.appimage), appdir("APPDIR", c.appdir);
    fake("dpkg-query", c.dpkg, "");
    // This rpm fake makes ~/.rpmdb when run, so the check at the end of the loop can see whether
    // rpm was run at all.
    fake("rpm", c.rpm, "mkdir -p \"$HOME/.rpmdb\" && : > \"$HOME/.rpmdb/rpmdb.sqlite\"\n");
    fs::remove(calls);
    // Each case starts with no call log and no home rpm database left by the previous case.
    fs::remove_all(home.file(".rpmdb"));
    // rpm is asked only when dpkg-query does not claim the file and the given database directory
    // holds a database. The empty directory makes detection answer Unknown without running rpm.
    EXPECT_EQ(detect_package_kind(c.exe, {c.rpm_database ? rpm_db : empty_db}), c.kind);
    EXPECT_EQ(relaunch_path_of(c.exe), c.relaunch);
    // The image's tree (where its shipped resources lie) follows the same trust rule.
    EXPECT_EQ(appdir_of(c.exe).has_value(), c.kind == PackageKind::AppImage);
    std::string asked;
    std::istringstream lines(fs::exists(calls) ? read_file(calls) : "");
    // Keeps the first word of each line, the program's name, joined with spaces in call order.
    for (std::string line; std::getline(lines, line);)
      asked += (asked.empty() ? "" : " ") + line.substr(0, line.find(' '));
    EXPECT_EQ(asked, c.asked);
    if (asked.find("rpm") == std::string::npos)
      EXPECT_TRUE(fs::is_empty(home.path())) << "nothing is written in the home directory";
  }
}

}  // namespace
}  // namespace vh::update
