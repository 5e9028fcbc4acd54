/*
 * Tests the shell helpers through their public calls: the per-install gateway secret and the rules
 * for its file, the extended PATH and its cache, the search for the veltrane program, and running
 * it, bash and version probes. Each test points HOME at a TempHome. A symbolic link to a shared
 * fake program is steered through environment variables: a call log, scripted outputs and a list
 * of variables to record. The tests then parse its JSON-lines log to check argv, working directory
 * and environment. The extended PATH is cached, so tests that change HOME or PATH reset the cache
 * before and after. Log checks capture formatted lines and match whole lines.
 */
#include "utils/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "support/test_env.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"

namespace vh::shell {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

// Whether this machine has an agent where the search looks before the home directory; tests
// that need those places empty are skipped on such a machine.
bool machine_has_veltrane() {
  // These fixed places are checked first, then the inherited PATH. A hit on either could be
  // returned instead of a copy a test plants under the temporary home.
  for (const char* p : {"/usr/local/bin/veltrane", "/opt/homebrew/bin/veltrane", "/usr/bin/veltrane"})
    if (path_exists(p)) return true;
  return find_in_path("veltrane", get_env("PATH").value_or("")).has_value();
}

// Creates every missing parent directory of at, then places a symbolic link there to the shared
// fake program, so each planted copy runs the same script. A failing ASSERT here only returns from
// this helper, not from the calling test.
void link_fake_veltrane(const std::string& at) {
  ASSERT_TRUE(create_dir_all(at.substr(0, at.rfind('/'))));
  ASSERT_EQ(::symlink((test::fakes_dir() + "/veltrane").c_str(), at.c_str()), 0);
}

// Matches a whole captured line, not a substring, so an extra prefix or suffix in a log line makes
// the check fail.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A home with the fake agent in the sandbox, recording its calls.
struct FakeAgentHome {
  TempHome home;
  // The fake appends one JSON object per call to this file, which calls() parses back.
  std::string log = home.file("calls.jsonl");
  // Directory of per-command files that choose the fake's stdout, stderr and exit code.
  std::string scripts = home.file("scripts");
  ScopedEnv log_env{"VELTRANE_FAKE_LOG", log};
  ScopedEnv scripts_env{"VELTRANE_FAKE_SCRIPTS", scripts};
  // Names of the variables the fake copies into each log entry. The tests use them to check that
  // strict SSL is never switched off and that the git rewrites appear only for mirrored commands.
  ScopedEnv record_env{"VELTRANE_FAKE_RECORD_ENV",
                       std::string("npm_config_strict_ssl GIT_CONFIG_COUNT GIT_CONFIG_VALUE_2")};
  FakeAgentHome() {
    // Resetting before anything runs makes the next lookup build the PATH under this temporary
    // HOME, not under a home left from an earlier test.
    reset_extended_path_cache_for_tests();
    // The sandbox path is derived from the new HOME, so each FakeAgentHome gets its own planted
    // copy.
    link_fake_veltrane(sandbox::get_sandbox_veltrane_path());
    create_dir_all(scripts);
  }
  // Drops the PATH cached from this temporary home so a later test cannot inherit entries that
  // point into a deleted directory.
  ~FakeAgentHome() { reset_extended_path_cache_for_tests(); }
  // The key is the command's arguments joined with underscores. For example, {"plugins", "list"}
  // reads plugins_list.stdout, plugins_list.stderr and plugins_list.code.
  void script(const std::string& key, const std::string& out, const std::string& err, int code) {
    write_file(scripts + "/" + key + ".stdout", out);
    write_file(scripts + "/" + key + ".stderr", err);
    write_file(scripts + "/" + key + ".code", std::to_string(code));
  }
  // A missing log means no call was made and gives an empty vector. Blank lines, such as the one
  // after the last line feed, are skipped before parsing.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    if (!path_exists(log)) return out;
    for (const auto& line : split_lines(test::read_file(log)))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// Exactly 27 lowercase ASCII letters. "abcdefghijklmnopqrstuvwxyza" passes, while a 28-letter
// string, upper case or any digit fails, as in the bad-file cases below.
bool token_shaped(const std::string& s) {
  return s.size() == 27 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Keeps the permission bits including setuid, setgid and sticky. It returns 0 when stat fails, so
// a missing file never compares equal to 0600.
unsigned file_mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each install makes its own secret once, keeps it in a private file and hands out that value.
TEST(GatewayToken, EachInstallHasItsOwnStableSecret) {
  // With the setting unset, the secret can only come from the install's file.
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  std::vector<std::string> seen;
  for (int install = 0; install < 3; ++install) {
    SCOPED_TRACE(install);
    // A fresh TempHome per round stands for a new install with no secret file yet.
    TempHome home;
    std::string path = home.file(".veltrane/gateway-token");
    // The file location follows HOME, so each round writes into its own home.
    ASSERT_EQ(sandbox::get_gateway_token_path(), path);
    std::string token = gateway_token();
    EXPECT_TRUE(token_shaped(token)) << token;
    EXPECT_EQ(test::read_file(path), token);
    // The file must be readable only by its owner, and its directory must be closed to others.
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(home.file(".veltrane")), 0700u);
    EXPECT_EQ(gateway_token(), token);  // stable across calls
    // Pairwise comparison against all earlier rounds shows that the secret is generated per
    // install, not fixed.
    for (const auto& other : seen) EXPECT_NE(token, other);
    seen.push_back(token);
  }
}

// A non-empty setting is returned verbatim in place of the file's value. An empty setting counts
// as unset, so the install's own secret comes back.
TEST(GatewayToken, SettingWinsOverTheInstallsSecret) {
  TempHome home;
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  // Read while unset so the file exists and the later comparison has a value.
  std::string own = gateway_token();
  {
    ScopedEnv set(GATEWAY_TOKEN_SETTING, std::string("my-own-token"));
    EXPECT_EQ(gateway_token(), "my-own-token");
  }
  {
    ScopedEnv empty(GATEWAY_TOKEN_SETTING, std::string(""));
    EXPECT_EQ(gateway_token(), own);
  }
}

// A file that cannot be read or holds anything but a token is replaced by a fresh secret, with
// a warning that never shows what the file held; a hand-written token with a final line feed
// is kept as it is.
TEST(GatewayToken, BadFileIsReplacedByAFreshSecret) {
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  // A valid 27-letter token, used both as hand-written content to keep and as content that must
  // not be taken when malformed.
  const std::string kept = "abcdefghijklmnopqrstuvwxyza";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool replaced;
  } cases[] = {
      {"short", [](const std::string& p) { write_file(p, "leakedvalue", 0644); }, true},
      {"upper case", [](const std::string& p) { write_file(p, "ABCDEFGHIJKLMNOPQRSTUVWXYZA"); }, true},
      {"digit", [](const std::string& p) { write_file(p, "abcdefghijklmnopqrstuvwxyz1"); }, true},
      {"28 letters", [](const std::string& p) { write_file(p, "abcdefghijklmnopqrstuvwxyzab"); }, true},
      {"empty", [](const std::string& p) { write_file(p, ""); }, true},
      {"not utf-8", [](const std::string& p) { write_file(p, "\xff\xfe"); }, true},
      {"two lines", [&](const std::string& p) { write_file(p, kept + "\n" + kept); }, true},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"final line feed", [&](const std::string& p) { write_file(p, kept + "\n", 0600); }, false},
  };
  log_capture_start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string path = sandbox::get_gateway_token_path();
    ASSERT_TRUE(create_dir_all(home.file(".veltrane"), 0700));
    c.make(path);
    // Only a regular file is read. Opening a FIFO for reading blocks until a writer appears, and
    // the test has none.
    std::string before = std::filesystem::is_regular_file(path) ? test::read_file(path) : "";
    log_capture_clear();
    std::string token = gateway_token();
    EXPECT_TRUE(token_shaped(token)) << token;
    EXPECT_EQ(gateway_token(), token);
    // A valid token followed by a single line feed is returned without that line feed, and the
    // file keeps its bytes unchanged.
    if (!c.replaced) {
      EXPECT_EQ(token, kept);
      EXPECT_EQ(test::read_file(path), before);
      continue;
    }
    EXPECT_EQ(test::read_file(path), token);
    EXPECT_EQ(file_mode(path), 0600u);
    std::vector<std::string> warnings;
    for (const auto& line : log_capture_lines()) {
      // Neither the new value nor the old content may appear in any log line. An empty before is
      // skipped because find("") matches at position 0.
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      if (!before.empty()) EXPECT_EQ(line.find(before), std::string::npos) << line;
      if (line.starts_with("warning ")) warnings.push_back(line);
    }
    // Exactly one warning per replaced file, with no repeat on the second gateway_token() call.
    ASSERT_EQ(warnings.size(), 1u);
    // Only the fixed prefix and the path at the end are checked. The reason inside the parentheses
    // may vary with the kind of bad file.
    EXPECT_THAT(warnings[0], testing::HasSubstr("[Shell] 网关令牌文件不可用 ("));
    EXPECT_THAT(warnings[0], testing::EndsWith("), 将生成新令牌: " + path));
  }
}

// Only a regular file of ours is taken as the secret, and made private when it was readable by
// others. A symbolic link at the path is neither read nor written through, not even when it
// leads to a token: the link itself gives way to a new private file and its target stays as it
// was. Another user's file is replaced. A directory cannot be replaced by a file: the run gets
// a secret of its own and the directory is left alone.
TEST(GatewayToken, OnlyAPrivateRegularFileOfOursIsTaken) {
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  const std::string kept = "abcdefghijklmnopqrstuvwxyza";
  // taken keeps the existing value, replaced writes a fresh private file, and left returns a
  // secret while the path stays a directory.
  enum Outcome { taken, replaced, left };
  struct Case {
    const char* name;
    const char* target;          // a file in the home the link leads to, or nothing
    std::string target_content;  // empty: the link leads nowhere
    std::function<void(const std::string& path)> make;  // what stands at the path
    Outcome outcome;
    bool needs_root = false;
  } cases[] = {
      {"readable by others", nullptr, "", [&](const std::string& p) { write_file(p, kept, 0644); }, taken},
      {"link to a file of the user's", "notes.txt", "my own notes\n", nullptr, replaced},
      {"link to a token file elsewhere", "other-token", kept, nullptr, replaced},
      {"dangling link", "nowhere", "", nullptr, replaced},
      {"another user's file", nullptr, "",
       [&](const std::string& p) {
         write_file(p, kept, 0600);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       replaced, true},
      {"directory", nullptr, "", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Such cases are skipped silently for a non-root user, so they count as passed without
    // running.
    if (c.needs_root && ::geteuid() != 0) continue;  // another owner can only be set up as root
    TempHome home;
    std::string path = sandbox::get_gateway_token_path();
    // The explicit chmod gives 0755 whatever the umask did to the created mode. This lets the test
    // see that privacy is enforced on the token file itself.
    ASSERT_TRUE(create_dir_all(home.file(".veltrane"), 0755));
    ASSERT_EQ(::chmod(home.file(".veltrane").c_str(), 0755), 0);
    std::string target = c.target ? home.file(c.target) : "";
    if (c.target) {
      // With empty content no target is written, so the link dangles.
      if (!c.target_content.empty()) write_file(target, c.target_content, 0644);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else {
      c.make(path);
    }
    bool target_existed = c.target && !c.target_content.empty();

    std::string token = gateway_token();
    EXPECT_TRUE(token_shaped(token)) << token;
    EXPECT_EQ(gateway_token(), token);
    // lstat does not follow links, so S_ISREG below proves a link at the path was replaced by a
    // real file rather than read through.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (c.outcome == left) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    // Only taken may return the kept value. A replaced path must hold something other than the
    // content planted there.
    EXPECT_EQ(token == kept, c.outcome == taken);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The file must belong to the running user, which rejects the chown case's foreign owner.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(test::read_file(path), token);
    if (c.target) {
      // A target that existed must keep its content and mode 0644. A dangling link's target must
      // still not exist, showing nothing was written through the link.
      EXPECT_EQ(path_exists(target), target_existed);
      if (target_existed) {
        EXPECT_EQ(test::read_file(target), c.target_content);
        EXPECT_EQ(file_mode(target), 0644u);
      }
    }
  }
}

// Threads of one program and several programs making the first secret at the same moment all
// end with the one value that the file keeps.
TEST(GatewayToken, ConcurrentFirstCreationEndsWithOneValue) {
  ScopedEnv unset(GATEWAY_TOKEN_SETTING, std::nullopt);
  // Several rounds, each in a fresh home, give the race more chances to show a second value.
  for (int round = 0; round < 5; ++round) {
    TempHome home;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together once the parent closes the pipe
        std::string token = gateway_token();
        // A child cannot hand a string back to the parent, so it writes its answer to a file.
        // _exit skips atexit handlers and static destructors that belong to the parent's test run.
        bool ok = vh::write_file_atomic(home.file("child" + std::to_string(i)), token).has_value();
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    std::vector<std::string> tokens(4);
    std::vector<std::thread> threads;
    // The four threads start at once and race with each other and with the children released two
    // lines later.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { tokens[i] = gateway_token(); });
    ::close(go[1]);
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Exit status 0 means the child's answer file was written.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // tokens now holds eight answers: four from threads, then four from child processes.
    for (int i = 0; i < 4; ++i) tokens.push_back(test::read_file(home.file("child" + std::to_string(i))));
    std::string kept = test::read_file(home.file(".veltrane/gateway-token"));
    EXPECT_TRUE(token_shaped(kept)) << kept;
    // Every thread and process must have returned exactly the value the file ended with.
    for (const auto& t : tokens) EXPECT_EQ(t, kept);
  }
}

// Checks the full order of the extended PATH and how the nvm default alias adds an entry.
TEST(ExtendedPath, EntriesInOrderWithNvmAliasForms) {
  struct Case {
    const char* name;
    std::optional<std::string> alias;  // content of ~/.nvm/alias/default
    bool expect_alias_entry;
  } cases[] = {
      {"bare version", "22.12.0\n", true},
      {"v-prefixed", "  v22.12.0 ", true},
      {"empty alias", "  \n", false},
      {"no alias file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScopedEnv path("PATH", std::string("/inherited/a:/inherited/b"));
    // The reset follows the HOME and PATH changes so the expected text is computed from them.
    reset_extended_path_cache_for_tests();
    const std::string& h = home.path();
    if (c.alias) write_file(h + "/.nvm/alias/default", *c.alias);
    // Only the first existing directory of the version list is taken.
    ASSERT_TRUE(create_dir_all(h + "/.nvm/versions/node/v22.0.0/bin"));
    // Both version directories exist. The expected PATH carries v22.11.0, not v22.0.0.
    ASSERT_TRUE(create_dir_all(h + "/.nvm/versions/node/v22.11.0/bin"));

    // Expected order: sandbox node and app bins, fixed system directories, the nvm alias entry if
    // any, then the nvm version, the other version managers' home directories, and finally the
    // inherited PATH.
    std::string expected = h + "/.veltrane/sandbox/node/bin:" + h +
                           "/.veltrane/sandbox/veltrane-app/node_modules/.bin:"
                           "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:";
    // Both "22.12.0\n" and "  v22.12.0 " give .../v22.12.0/bin even though that directory was
    // never created, so the alias entry does not need to exist. The blank alias and the missing
    // file give none.
    if (c.expect_alias_entry) expected += h + "/.nvm/versions/node/v22.12.0/bin:";
    expected += h + "/.nvm/versions/node/v22.11.0/bin:" + h + "/.fnm/aliases/default/bin:" + h +
                "/.volta/bin:" + h + "/.asdf/shims:" + h +
                "/.local/share/mise/shims:/inherited/a:/inherited/b";
    EXPECT_EQ(get_extended_path(), expected);
    EXPECT_TRUE(path_exists(h + "/.veltrane/sandbox"));  // formed through the sandbox paths
  }
  reset_extended_path_cache_for_tests();
}

// An empty inherited PATH must not leave a trailing colon. The text ends with the last home entry
// instead.
TEST(ExtendedPath, EmptyInheritedPathAndOnceWrittenCache) {
  TempHome home;
  ScopedEnv path("PATH", std::string(""));
  reset_extended_path_cache_for_tests();
  std::string first = get_extended_path();
  EXPECT_TRUE(ends_with(first, home.path() + "/.local/share/mise/shims")) << first;
  EXPECT_FALSE(ends_with(first, ":"));

  // Changing PATH and adding an alias after the first call must not change the result until the
  // cache is reset.
  ScopedEnv changed("PATH", std::string("/later"));
  write_file(home.path() + "/.nvm/alias/default", "22.1.0");
  EXPECT_EQ(get_extended_path(), first);  // the cache keeps the first text
  reset_extended_path_cache_for_tests();
}

// The sandbox copy is taken and logged even when a home location also holds one.
TEST(FindVeltranePath, SandboxCopyWinsAndIsLogged) {
  TempHome home;
  log_capture_start();
  log_capture_clear();
  // Also present in a home location searched later: the sandbox still wins.
  link_fake_veltrane(home.path() + "/.npm-global/bin/veltrane");
  std::string sandboxed = sandbox::get_sandbox_veltrane_path();
  link_fake_veltrane(sandboxed);
  EXPECT_EQ(find_veltrane_path(), sandboxed);
  EXPECT_TRUE(has_line(log_capture_lines(),
                       "info veltrane_helper::utils::shell: [Shell] 在沙箱中找到 veltrane: " +
                           sandboxed));
}

TEST(FindVeltranePath, HomeLocationsInOrder) {
  // A machine-wide copy would be found before the home locations and break the expected paths.
  if (machine_has_veltrane()) GTEST_SKIP() << "this machine has an agent in a fixed location";
  struct Case {
    const char* name;
    std::vector<std::string> present;  // relative to HOME
    std::optional<std::string> alias;
    std::string expected;
  } cases[] = {
      {"npm-global before nvm",
       {".nvm/versions/node/v22.0.0/bin/veltrane", ".npm-global/bin/veltrane"},
       std::nullopt,
       ".npm-global/bin/veltrane"},
      {"nvm list order", {".nvm/versions/node/v22.12.0/bin/veltrane", ".nvm/versions/node/v22.2.0/bin/veltrane"},
       std::nullopt, ".nvm/versions/node/v22.2.0/bin/veltrane"},
      {"nvm default alias", {".nvm/versions/node/v20.5.1/bin/veltrane", ".volta/bin/veltrane"},
       "v20.5.1\n", ".nvm/versions/node/v20.5.1/bin/veltrane"},
      {"yarn global last", {".config/yarn/global/node_modules/.bin/veltrane"}, std::nullopt,
       ".config/yarn/global/node_modules/.bin/veltrane"},
  };
  log_capture_start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Each listed location gets a link, and the expected one must win over the others.
    for (const auto& p : c.present) link_fake_veltrane(home.file(p));
    if (c.alias) write_file(home.file(".nvm/alias/default"), *c.alias);
    log_capture_clear();
    // The returned path is absolute, and the info line names the same path.
    EXPECT_EQ(find_veltrane_path(), home.file(c.expected));
    EXPECT_TRUE(has_line(log_capture_lines(), "info veltrane_helper::utils::shell: [Shell] 在 " +
                                                  home.file(c.expected) + " 找到 veltrane"));
  }
}

TEST(FindVeltranePath, WhichThenUserShellThenNothing) {
  if (machine_has_veltrane()) GTEST_SKIP() << "this machine has an agent in a fixed location";
  TempHome home;
  reset_extended_path_cache_for_tests();
  // In an empty home with no copy anywhere the search returns nullopt.
  EXPECT_EQ(find_veltrane_path(), std::nullopt);

  // Found only by the user's shell start-up file.
  std::string hidden = home.file("hidden/bin/veltrane");
  link_fake_veltrane(hidden);
  // The copy's directory is added only by .bashrc, so only the user-shell step can find it.
  write_file(home.file(".bashrc"), "export PATH=\"$HOME/hidden/bin:$PATH\"\n");
  log_capture_start();
  log_capture_clear();
  EXPECT_EQ(find_veltrane_path(), hidden);
  EXPECT_TRUE(has_line(log_capture_lines(),
                       "info veltrane_helper::utils::shell: [Shell] 通过用户 shell 找到 veltrane: " +
                           hidden));

  // On our own PATH: `which` answers with the bare name.
  ScopedEnv path("PATH", home.file("hidden/bin") + ":" + get_env("PATH").value_or(""));
  // Found through which on the test's own PATH, the result is the bare name rather than a full
  // path. Running it therefore needs a PATH lookup, as BareNameFromWhichRunsFromTheExtendedPath
  // checks.
  EXPECT_EQ(find_veltrane_path(), "veltrane");
  reset_extended_path_cache_for_tests();
}

TEST(RunVeltraneCommand, EnvironmentWorkingDirectoryAndMirrorSet) {
  FakeAgentHome fake;
  ScopedEnv token(GATEWAY_TOKEN_SETTING, std::nullopt);
  // An inherited VELTRANE_GATEWAY_TOKEN must be replaced by the install's secret in the child's
  // environment.
  ScopedEnv inherited_token("VELTRANE_GATEWAY_TOKEN", std::string("inherited"));
  // Leading and trailing spaces are scripted so the test can show that success output is returned
  // untrimmed.
  fake.script("plugins_list", "  list out \n", "", 0);
  struct Case {
    std::vector<std::string> args;
    bool mirrors;
  } cases[] = {
      {agent_cli::plugins_install("/x/pkg.tgz"), true},
      {agent_cli::plugins_list(), false},
      {{"plugins"}, false},
      {{"install", "plugins"}, false},
  };
  // These four runs make calls 0 to 3 in the log, in the same order as cases.
  for (const auto& c : cases) {
    auto r = run_veltrane_command(c.args);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(*run_veltrane_command(agent_cli::plugins_list()), "  list out \n");  // untrimmed

  auto calls = fake.calls();
  // Four runs from the loop plus the one untrimmed check make five calls.
  ASSERT_EQ(calls.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& call = calls[i];
    // The argument vector reaches the program unchanged, with no added or reordered words.
    EXPECT_EQ(call["argv"].get<std::vector<std::string>>(), cases[i].args);
    EXPECT_EQ(call["cwd"], sandbox::get_sandbox_app_dir());
    EXPECT_EQ(call["env"]["VELTRANE_GATEWAY_TOKEN"], test::read_file(sandbox::get_gateway_token_path()));
    EXPECT_TRUE(token_shaped(call["env"]["VELTRANE_GATEWAY_TOKEN"].get<std::string>()));
    EXPECT_EQ(call["env"]["PATH"], get_extended_path());
    // Null means the variable was absent from the child's environment, not set to false.
    EXPECT_TRUE(call["env"]["npm_config_strict_ssl"].is_null());  // never switched off
    // Only plugins install gets the mirror set. A bare "plugins" or "install plugins" does not, so
    // the choice depends on the exact leading words.
    if (cases[i].mirrors) {
      // The expected registry is DEFAULT_NPM_REGISTRY without its last character.
      EXPECT_EQ(call["env"]["npm_config_registry"],
                std::string(DEFAULT_NPM_REGISTRY).substr(0, std::string(DEFAULT_NPM_REGISTRY).size() - 1));
      EXPECT_EQ(call["env"]["GIT_CONFIG_COUNT"], "3");
      EXPECT_EQ(call["env"]["GIT_CONFIG_VALUE_2"], GITHUB_HTTPS_BASE);
    } else {
      EXPECT_TRUE(call["env"]["npm_config_registry"].is_null());
      EXPECT_TRUE(call["env"]["GIT_CONFIG_COUNT"].is_null());
    }
  }

  // A configured setting overrides the install's file in the child's environment too.
  ScopedEnv own(GATEWAY_TOKEN_SETTING, std::string("configured-token"));
  ASSERT_TRUE(run_veltrane_command(agent_cli::version()));
  EXPECT_EQ(fake.calls().back()["env"]["VELTRANE_GATEWAY_TOKEN"], "configured-token");
}

// The expected failure texts equal stdout, a line feed and stderr joined and then trimmed at both
// ends. For case a, " partial out \n" + "\n" + "\n boom \n" trims to "partial out \n\n\n boom".
// With both streams empty the text is empty.
TEST(RunVeltraneCommand, FailureTextsAndLogLines) {
  FakeAgentHome fake;
  struct Case {
    const char* key;
    std::string out, err;
    int code;
    std::string expected;
  } cases[] = {
      {"a", " partial out \n", "\n boom \n", 2, "partial out \n\n\n boom"},
      {"b", "", "  only stderr\n", 1, "only stderr"},
      {"c", "", "", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fake.script(c.key, c.out, c.err, c.code);
    auto r = run_veltrane_command({c.key});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }

  log_capture_start();
  log_capture_clear();
  // A stdout file alone, with no code file, is enough for a successful run.
  write_file(fake.scripts + "/doctor.stdout", "ok\n");
  ASSERT_TRUE(run_veltrane_command(agent_cli::doctor()));
  // As the script file is named by the first argument, this one runs for the kill command and
  // kills itself with SIGKILL, so there is no exit code. That is logged as None, while a normal
  // exit shows Some(0).
  write_file(fake.scripts + "/kill.sh", "#!/bin/sh\nkill -KILL $$\n", 0755);
  auto killed = run_veltrane_command({"kill", "x"});
  ASSERT_FALSE(killed);
  auto lines = log_capture_lines();
  const std::string p = "debug veltrane_helper::utils::shell: [Shell] ";
  // The stdout length logged for "ok\n" is 3 bytes.
  for (const std::string& expected :
       {p + "执行 veltrane 命令: [\"doctor\"]", p + "veltrane 路径: " + sandbox::get_sandbox_veltrane_path(),
        p + "扩展 PATH: " + get_extended_path(), p + "命令退出码: Some(0)",
        p + "命令执行成功, stdout 长度: 3", p + "执行 veltrane 命令: [\"kill\", \"x\"]",
        p + "命令退出码: None", p + "命令执行失败, stderr: "})
    EXPECT_TRUE(has_line(lines, expected)) << expected;
}

// Restores the quick-run bound at the end of a test that shortened it.
struct ShortBound {
  // Passing zero is what the tests use to return to the normal bound when the guard ends.
  explicit ShortBound(std::chrono::milliseconds bound) { set_quick_run_bound_for_tests(bound); }
  ~ShortBound() { set_quick_run_bound_for_tests(std::chrono::milliseconds(0)); }
};

// The quick command lines that never answer are stopped at the bound with everything they
// started, and fail with a text naming the command and the seconds; the long ones run on past
// it to their end.
TEST(RunVeltraneCommand, QuickRunsStopAtTheBoundLongOnesDoNot) {
  FakeAgentHome fake;
  std::string pids = fake.home.file("pids");
  // The fake writes the PIDs of itself and of what it starts to this file, so the test can check
  // that none outlive the stop.
  ScopedEnv pids_env{"VELTRANE_FAKE_PIDS", pids};
  // Long enough for the fake to start and write its PIDs on a busy machine.
  ShortBound bound(std::chrono::seconds(3));
  struct Quick {
    std::vector<std::string> args;
    std::string key, text;
  } quick[] = {
      {agent_cli::version(), "--version", "veltrane --version 超过 3 秒没有响应，已停止"},
      {agent_cli::plugins_list(), "plugins_list", "veltrane plugins list 超过 3 秒没有响应，已停止"},
      {agent_cli::plugins_enable("qqbot"), "plugins_enable_qqbot",
       "veltrane plugins enable qqbot 超过 3 秒没有响应，已停止"},
      {agent_cli::gateway_stop(), "gateway_stop", "veltrane gateway stop 超过 3 秒没有响应，已停止"},
      {agent_cli::health(), "health_--timeout_2000", "veltrane health --timeout 2000 超过 3 秒没有响应，已停止"},
      {agent_cli::config_set_gateway_mode_local(), "config_set_gateway.mode_local",
       "veltrane config set gateway.mode local 超过 3 秒没有响应，已停止"},
      {agent_cli::channels_status(), "channels_status", "veltrane channels status 超过 3 秒没有响应，已停止"},
  };
  // An empty .hang file under a command's key makes the fake never answer for that command.
  for (const auto& c : quick) write_file(fake.scripts + "/" + c.key + ".hang", "");
  // Prefilled so each thread only assigns into its own slot and the vector never resizes while
  // threads run.
  std::vector<Result<std::string>> answers(std::size(quick), std::string());
  // The seven runs go in parallel, so they end near the 3-second bound together. The 60-second
  // ceiling fails the test instead of hanging it.
  ASSERT_TRUE(test::finishes_within(60, [&] {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(quick); ++i)
      runs.emplace_back([&, i] { answers[i] = run_veltrane_command(quick[i].args); });
    for (auto& t : runs) t.join();
  }));
  for (size_t i = 0; i < std::size(quick); ++i) {
    SCOPED_TRACE(quick[i].key);
    ASSERT_FALSE(answers[i]);
    // The text names the command's words joined by spaces and the bound in seconds, for example
    // "veltrane health --timeout 2000" with 3.
    EXPECT_EQ(answers[i].error(), quick[i].text);
  }
  auto started = test::fake_hang_pids(pids);
  // Each hanging run left two PIDs, and every one must be gone, so the stop reaches what the fake
  // started as well as the fake itself.
  EXPECT_EQ(started.size(), 2 * std::size(quick));
  for (pid_t pid : started) EXPECT_TRUE(test::wait_gone(pid)) << pid;

  // The long runs below sleep 0.6 s, three times this 200 ms bound, and must still succeed with
  // their full output.
  set_quick_run_bound_for_tests(std::chrono::milliseconds(200));
  const std::vector<std::string> long_runs[] = {
      agent_cli::doctor(), agent_cli::agent_local_test(), agent_cli::plugins_install("/x.tgz"),
      agent_cli::message_send("telegram", "42", "hi")};
  for (const auto& args : long_runs) {
    SCOPED_TRACE(args[0]);
    write_file(fake.scripts + "/" + args[0] + ".sh", "#!/bin/sh\nsleep 0.6\necho done\n", 0755);
    auto r = run_veltrane_command(args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "done\n");
  }
}

TEST(RunVeltraneCommand, NotFoundAndStartFailure) {
  if (machine_has_veltrane()) GTEST_SKIP() << "this machine has an agent in a fixed location";
  TempHome home;
  reset_extended_path_cache_for_tests();
  log_capture_start();
  log_capture_clear();
  auto missing = run_veltrane_command(agent_cli::plugins_list());
  ASSERT_FALSE(missing);
  // When no copy is found, the run fails with this fixed text and logs a warning, without starting
  // anything.
  EXPECT_EQ(missing.error(), "找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");
  // The search formed the sandbox; the app directory is only made for an agent that will run.
  EXPECT_TRUE(is_directory(home.file(".veltrane/sandbox")));
  EXPECT_FALSE(path_exists(home.file(".veltrane/sandbox/veltrane-app")));
  EXPECT_TRUE(has_line(log_capture_lines(),
                       "warning veltrane_helper::utils::shell: [Shell] 找不到 veltrane 命令"));

  // Found but not executable: the start failure is wrapped.
  write_file(sandbox::get_sandbox_veltrane_path(), "#!/bin/sh\n", 0644);
  auto broken = run_veltrane_command(agent_cli::plugins_list());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "执行 veltrane 失败: Permission denied (os error 13)");
  EXPECT_TRUE(has_line(log_capture_lines(),
                       "warning veltrane_helper::utils::shell: [Shell] 执行 veltrane 失败: "
                       "Permission denied (os error 13)"));
  reset_extended_path_cache_for_tests();
}

// A copy outside the sandbox still runs in the sandbox app directory, which is created for the
// run.
TEST(RunVeltraneCommand, AgentOutsideSandboxRunsBeforeAppDirExists) {
  if (machine_has_veltrane()) GTEST_SKIP() << "this machine has an agent in a fixed location";
  TempHome home;
  reset_extended_path_cache_for_tests();
  ScopedEnv log_env("VELTRANE_FAKE_LOG", home.file("calls.jsonl"));
  link_fake_veltrane(home.file(".npm-global/bin/veltrane"));
  // The app directory must not exist beforehand, so the test shows that the run itself creates it.
  ASSERT_FALSE(path_exists(home.file(".veltrane/sandbox/veltrane-app")));
  auto r = run_veltrane_command(agent_cli::version());
  ASSERT_TRUE(r) << r.error();
  auto call = nlohmann::json::parse(test::read_file(home.file("calls.jsonl")));
  EXPECT_EQ(call["cwd"], home.file(".veltrane/sandbox/veltrane-app"));
  reset_extended_path_cache_for_tests();
}

TEST(RunVeltraneCommand, BareNameFromWhichRunsFromTheExtendedPath) {
  if (machine_has_veltrane()) GTEST_SKIP() << "this machine has an agent in a fixed location";
  TempHome home;
  ScopedEnv log_env("VELTRANE_FAKE_LOG", home.file("calls.jsonl"));
  // `which` sees our own PATH, where a different program of that name lives; the run looks the
  // bare name up in the extended PATH, whose nvm directory comes before the inherited entries.
  write_file(home.file("own/bin/veltrane"), "#!/bin/sh\necho wrong program\n", 0755);
  link_fake_veltrane(home.file(".nvm/versions/node/v22.22.0/bin/veltrane"));
  ScopedEnv path("PATH", home.file("own/bin") + ":" + get_env("PATH").value_or(""));
  reset_extended_path_cache_for_tests();
  // which answers with the bare name because the wrong program is first on the test's own PATH.
  ASSERT_EQ(find_veltrane_path(), "veltrane");
  auto r = run_veltrane_command(agent_cli::version());
  ASSERT_TRUE(r) << r.error();
  // The wrong program would print "wrong program". Empty output shows the fake from the nvm
  // directory ran instead.
  EXPECT_EQ(*r, "");
  auto call = nlohmann::json::parse(test::read_file(home.file("calls.jsonl")));
  EXPECT_EQ(call["argv"], nlohmann::json::array({"--version"}));
  reset_extended_path_cache_for_tests();
}

// Compares the whole list with its order. There is no npm_config_strict_ssl entry, so TLS checks
// stay on.
TEST(MirrorEnv, WholeSetWithoutTlsSwitchedOff) {
  // By git's insteadOf rules, entries 0 and 1 rewrite both SSH forms of the host to this HTTPS
  // base. Entry 2 then rewrites that HTTPS base to the third base.
  const std::string key = "url.https://github.com/.insteadOf";
  std::vector<std::pair<std::string, std::string>> expected = {
      {"npm_config_registry", "https://registry.npmmirror.com"},
      {"npm_config_disturl", "https://cdn.npmmirror.com/binaries/node"},
      {"npm_config_sharp_binary_host", "https://cdn.npmmirror.com/binaries/sharp"},
      {"npm_config_sqlite3_binary_site", "https://cdn.npmmirror.com/binaries/sqlite3"},
      {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_fetch_retries", "5"},
      {"npm_config_fetch_retry_mintimeout", "20000"},
      {"npm_config_fetch_retry_maxtimeout", "180000"},
      {"npm_config_fetch_timeout", "600000"},
      {"npm_config_timeout", "300"},
      {"npm_config_userconfig", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
      {"GIT_HTTP_LOW_SPEED_TIME", "300"},
      {"GIT_CONFIG_COUNT", "3"},
      {"GIT_CONFIG_KEY_0", key},
      {"GIT_CONFIG_VALUE_0", "git@github.com:"},
      {"GIT_CONFIG_KEY_1", key},
      {"GIT_CONFIG_VALUE_1", "ssh://git@github.com/"},
      {"GIT_CONFIG_KEY_2", "url.https://gh-proxy.com/https://github.com/.insteadOf"},
      {"GIT_CONFIG_VALUE_2", "https://github.com/"},
  };
  EXPECT_EQ(mirror_env(), expected);
}

// Success returns trimmed stdout. Failure returns trimmed stderr when there is any, otherwise the
// exit code text, which reads None for a killed shell. Scripts also see the extended PATH.
TEST(RunBashCommand, ResultShapes) {
  TempHome home;
  reset_extended_path_cache_for_tests();
  struct Case {
    const char* script;
    bool ok;
    std::string text;
  } cases[] = {
      {"echo '  hi  '", true, "hi"},
      {"exit 1", false, "Command failed with exit code: Some(1)"},
      {"echo out; echo ' bad ' >&2; exit 2", false, "bad"},
      {"kill -KILL $$", false, "Command failed with exit code: None"},
      {"printf '%s' \"$PATH\"", true, get_extended_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_bash_command(c.script);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  reset_extended_path_cache_for_tests();
}

TEST(GetCommandVersion, LooksUpBareNamesInExtendedPath) {
  TempHome home;
  reset_extended_path_cache_for_tests();
  // ~/.volta/bin is on the extended PATH only.
  write_file(home.file(".volta/bin/vh-tool"),
             "#!/bin/sh\n[ \"$1\" = --version ] && echo ' v1.2.3 ' && exit 0\necho ' no ' >&2; exit 1\n",
             0755);
  write_file(home.file("failing"), "#!/bin/sh\nexit 5\n", 0755);
  write_file(home.file("hangs"), "#!/bin/sh\nexec sleep 300\n", 0755);
  // With a 200 ms bound the hanging probe stops quickly, though its expected text names 1 second.
  ShortBound bound(std::chrono::milliseconds(200));
  struct Case {
    std::string program;
    bool ok;
    // Success returns trimmed version output. A failing program with no output gives an empty
    // error, and a missing one gives the system error text.
    std::string text;
  } cases[] = {
      {"vh-tool", true, "v1.2.3"},
      {home.file("failing"), false, ""},
      {"vh-no-such-tool", false, "No such file or directory (os error 2)"},
      {home.file("hangs"), false, "hangs --version 超过 1 秒没有响应，已停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = get_command_version(c.program);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.text);
  }
  reset_extended_path_cache_for_tests();
}

// Shows fixed command lines, the port passed as its number, and the channel name lowered:
// "Telegram" becomes "telegram" in message_send.
TEST(AgentCli, CommandLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(agent_cli::gateway_run(GATEWAY_PORT), (V{"gateway", "--port", "18789"}));
  EXPECT_EQ(agent_cli::health(), (V{"health", "--timeout", "2000"}));
  EXPECT_EQ(agent_cli::agent_local_test(),
            (V{"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"}));
  EXPECT_EQ(agent_cli::message_send("Telegram", "42", "hi there"),
            (V{"message", "send", "--channel", "telegram", "--target", "42", "--message",
               "hi there", "--json"}));
  EXPECT_EQ(agent_cli::channels_login_whatsapp(),
            (V{"channels", "login", "--channel", "whatsapp", "--verbose"}));
}

}  // namespace
}  // namespace vh::shell
