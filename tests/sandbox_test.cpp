/*
 * Tests the sandbox utilities under a temporary HOME. They cover how paths are formed from HOME,
 * with the password-database fallback, and the modes of the agent and sandbox directories. They
 * also cover removal of aged temporary files, the chmod pass over the sandbox's node tools,
 * resource lookup across a resource directory and the working directory, and tar.gz extraction.
 * Each test builds its own files, symlinks and libarchive-written archives, then checks the disk
 * and, through log capture, the exact log lines. Log capture is started, then cleared right before
 * the call under test, so only that call's lines are compared.
 */
#include "utils/sandbox.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/log.h"
#include "support/test_env.h"

namespace vh::sandbox {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

// Every path is a plain string join onto HOME, with no normalisation, which the trailing-slash
// case below depends on.
TEST(SandboxPaths, FormedByConcatenation) {
  TempHome home;
  const std::string& h = home.path();
  EXPECT_EQ(get_veltrane_dir(), h + "/.veltrane");
  EXPECT_EQ(get_env_file_path(), h + "/.veltrane/env");
  EXPECT_EQ(get_config_file_path(), h + "/.veltrane/veltrane.json");
  EXPECT_FALSE(path_exists(h + "/.veltrane"));  // forming a path creates nothing...
  EXPECT_FALSE(is_sandbox_node_installed());    // ...but every sandbox path creates the sandbox
  EXPECT_TRUE(is_directory(h + "/.veltrane/sandbox"));
  EXPECT_EQ(get_sandbox_veltrane_path(), h + "/.veltrane/sandbox/veltrane-app/node_modules/.bin/veltrane");
  EXPECT_EQ(get_sandbox_npm_path(), h + "/.veltrane/sandbox/node/bin/npm");
  EXPECT_EQ(get_sandbox_npm_cache_dir(), h + "/.veltrane/sandbox/.npm-cache");

  {
    // A HOME ending in "/" yields "h//.veltrane": separators are never collapsed, so the
    // expectation keeps the double slash.
    ScopedEnv slash("HOME", h + "/");
    EXPECT_EQ(get_veltrane_dir(), h + "//.veltrane");
  }
  {
    // An empty HOME counts as unset, so the directory comes from the current user's password
    // entry; the expectation is built from getpwuid the same way.
    ScopedEnv empty("HOME", std::string(""));
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(get_veltrane_dir(), std::string(pw->pw_dir) + "/.veltrane");
  }
  EXPECT_STREQ(get_platform(), "linux");
}

// A regular file sits where the agent directory belongs: the sandbox path is still returned as a
// string, and the install check answers false instead of failing.
TEST(SandboxPaths, AgentDirectoryIsAFile) {
  TempHome home;
  write_file(home.file(".veltrane"), "not a directory");
  EXPECT_EQ(get_sandbox_dir(), home.file(".veltrane/sandbox"));
  EXPECT_FALSE(is_sandbox_veltrane_installed());
}

// The umask is forced to 022, so a directory made with a default mode comes out 0755. The agent
// directory is still expected at 0700, while the sandbox directory below it follows the umask at
// 0755.
TEST(SandboxPaths, AgentDirectoryIsPrivateFromTheStart) {
  TempHome home;
  mode_t old_umask = ::umask(022);
  EXPECT_FALSE(is_sandbox_node_installed());  // creates the sandbox and the agent directory
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(home.file(".veltrane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(home.file(".veltrane/sandbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Sets both the access time (times[0]) and the modification time (times[1]) to `seconds` ago, with
// zero nanoseconds. An ASSERT inside this void helper only returns from the helper, so the calling
// test goes on.
void age(const std::string& path, int seconds) {
  struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Files named like temporaries of the env, config and token files are removed once aged 600
// seconds. ".agent.json.tmp2" matches none of those names and stays, although aged. The fresh
// ".veltrane.json.tmp1" stays because it is too young, and the config file itself is never
// touched. So the age threshold lies between zero and ten minutes.
TEST(StaleTemporaries, StartUpRemovesThoseOfTheEnvConfigAndTokenFiles) {
  TempHome home;
  const std::string d = home.file(".veltrane");
  for (const char* name : {".env.tmp9f3", ".veltrane.json.tmpdeadbeef", ".veltrane.json.tmp1",
                           ".gateway-token.tmp5a", ".agent.json.tmp2", "veltrane.json"}) {
    write_file(d + "/" + name, "{\"apiKey\":\"sk\"}", 0600);
    if (std::string(name) != ".veltrane.json.tmp1") age(d + "/" + name, 600);  // tmp1: still being written
  }
  remove_stale_temp_files();
  std::vector<std::string> left;
  // The filename path converts to a std::string as it is pushed.
  for (const auto& e : std::filesystem::directory_iterator(d)) left.push_back(e.path().filename());
  // Directory iteration order is unspecified, so the names are sorted before they are compared
  // with a sorted list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".agent.json.tmp2", ".veltrane.json.tmp1", "veltrane.json"}));
}

// node starts at 04600 (setuid, owner read/write only) and must end at 0755, so the whole mode is
// set and setuid cleared. npm is a link; stat follows it, so its check reads the mode of
// lib/npm-cli.js. The log has one info line per tool, node before npm.
TEST(SetSandboxNodePermissions, ChmodsPresentToolsAndLogs) {
  TempHome home;
  std::string bin = get_sandbox_node_dir() + "/bin";
  write_file(bin + "/node", "", 04600);
  write_file(get_sandbox_node_dir() + "/lib/npm-cli.js", "", 0600);
  // A relative link that stays inside the node directory: it is followed, and its target gets the
  // new mode.
  ASSERT_EQ(::symlink("../lib/npm-cli.js", (bin + "/npm").c_str()), 0);
  log_capture_start();
  log_capture_clear();
  set_sandbox_node_permissions();
  struct stat st;
  ASSERT_EQ(::stat((bin + "/node").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bin + "/npm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Each tool whose mode was set gets this prefix followed by its full path.
  const std::string p = "info veltrane_helper::utils::sandbox: [沙箱] ✓ 已设置执行权限: ";
  EXPECT_EQ(log_capture_lines(), (std::vector<std::string>{p + bin + "/node", p + bin + "/npm"}));
}

// Two links lead out of the node directory. npx points absolutely at a file in HOME. npm climbs
// "../../" to a file beside node inside the sandbox. Both targets must keep 0600 and each link
// draws a warning, while the plain node file is still set to 0755.
TEST(SetSandboxNodePermissions, NeverFollowsALinkOutOfTheNodeDirectory) {
  TempHome home;
  std::string node = get_sandbox_node_dir(), bin = node + "/bin";
  std::string outside = home.file("private.key");
  write_file(outside, "secret", 0600);
  // "other" lies in the sandbox but outside node, so a link into it still counts as leaving the
  // node directory.
  write_file(home.file(".veltrane/sandbox/other"), "", 0600);
  write_file(bin + "/node", "", 0644);
  std::filesystem::create_directories(node + "/lib");
  ASSERT_EQ(::symlink(outside.c_str(), (bin + "/npx").c_str()), 0);           // absolute
  ASSERT_EQ(::symlink("../../other", (bin + "/npm").c_str()), 0);             // relative, escaping
  log_capture_start();
  log_capture_clear();
  set_sandbox_node_permissions();
  struct stat st;
  for (const std::string& untouched : {outside, home.file(".veltrane/sandbox/other")}) {
    ASSERT_EQ(::stat(untouched.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << untouched;
  }
  ASSERT_EQ(::stat((bin + "/node").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Expected order: the info line for node, then the warnings for npm and npx in that order.
  const std::string w = "warning veltrane_helper::utils::sandbox: [沙箱] 无法设置权限 ";
  EXPECT_EQ(log_capture_lines(),
            (std::vector<std::string>{"info veltrane_helper::utils::sandbox: [沙箱] ✓ 已设置执行权限: " + bin + "/node",
                                      w + bin + "/npm: 链接指向 node 目录之外",
                                      w + bin + "/npx: 链接指向 node 目录之外"}));
}

// ---- shipped resources ----

struct ScopedCwd {
  // The old directory is read when the object is built, before the constructor switches. The
  // destructor returns there even when an assertion ends the test early.
  std::string old = std::filesystem::current_path().string();
  explicit ScopedCwd(const std::string& dir) { std::filesystem::current_path(dir); }
  ~ScopedCwd() { std::filesystem::current_path(old); }
};

// The shell's resolver: `relative` under `dir`, or a failure when there is no resource directory.
ResourceResolver resources_in(std::optional<std::string> dir) {
  // The lambda captures the optional by value. With nullopt every lookup fails, which models a
  // shell that has no resource directory.
  return [dir](const std::string& relative) -> Result<std::string> {
    if (!dir) return fail("unknown path");
    return *dir + "/" + relative;
  };
}

// Lookup asks the resolver for "resources/<name>", "resources/plugins/<name>", then "<name>", and
// checks that each exists. Only when none exists does it try the working directory's "resources"
// and "resources/plugins". The whole test is skipped in builds without that working-directory
// search.
TEST(ResolveResourcePath, ResourceDirectoryThenWorkingDirectory) {
  if (!kDevResourceFallback) GTEST_SKIP() << "built without the working-directory search";
  TempDir res, work;
  // Made canonical because the expected paths and log lines carry the resolved working directory;
  // a temporary path behind a link would differ.
  std::string cwd = std::filesystem::canonical(work.path()).string();
  ScopedCwd in(cwd);
  log_capture_start();
  const std::string T = "veltrane_helper::utils::sandbox: [资源解析] ";
  auto attempt = [&](const std::string& c) {
    return "info " + T + "尝试解析 Shell 资源路径: " + c + " (BaseDirectory::Resource)";
  };

  // In both places: the resource directory wins and the working directory is never tried.
  write_file(res.path() + "/resources/a.tgz", "x");
  write_file(cwd + "/resources/a.tgz", "x");
  const ResourceResolver resolver = resources_in(res.path());
  log_capture_clear();
  // a.tgz exists in both places. The first candidate wins, and exactly two lines are logged: the
  // attempt and the success.
  EXPECT_EQ(resolve_resource_path(resolver, "a.tgz"), res.path() + "/resources/a.tgz");
  EXPECT_EQ(log_capture_lines(),
            (std::vector<std::string>{attempt("resources/a.tgz"),
                                      "info " + T + "✓ 成功解析并找到资源文件: " + res.path() +
                                          "/resources/a.tgz"}));

  // Only under the working directory's resources/plugins.
  write_file(cwd + "/resources/plugins/b.tgz", "x");
  log_capture_clear();
  EXPECT_EQ(resolve_resource_path(resolver, "b.tgz"), cwd + "/resources/plugins/b.tgz");
  std::vector<std::string> expected;
  // For b.tgz each resolver candidate logs an attempt, then a warning that it is missing under the
  // resource directory. After that the working directory tries "resources/" and then finds the
  // file under "resources/plugins/".
  for (const std::string c : {"resources/b.tgz", "resources/plugins/b.tgz", "b.tgz"}) {
    expected.push_back(attempt(c));
    expected.push_back("warning " + T + "! 路径解析成功但文件物理上不存在: " + res.path() + "/" + c);
  }
  expected.push_back("info " + T + "尝试 CWD 备选路径: " + cwd + "/resources/b.tgz");
  expected.push_back("info " + T + "尝试 CWD 备选路径: " + cwd + "/resources/plugins/b.tgz");
  expected.push_back("info " + T + "✓ 找到物理路径 (Dev Fallback): " + cwd + "/resources/plugins/b.tgz");
  EXPECT_EQ(log_capture_lines(), expected);
}

TEST(ResolveResourcePath, DevelopmentFoldersAndNothingFound) {
  if (!kDevResourceFallback) GTEST_SKIP() << "built without the working-directory search";
  TempDir work;
  std::string root = std::filesystem::canonical(work.path()).string();
  std::filesystem::create_directories(root + "/frontend");
  ScopedCwd in(root + "/frontend");
  // The resolver fails: no resource-directory lines.
  const ResourceResolver no_resource_dir = resources_in(std::nullopt);
  write_file(root + "/frontend/src-host/resources/plugins/c.tgz", "x");
  write_file(root + "/src-host/resources/d.tgz", "x");
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "c.tgz"),
            root + "/frontend/src-host/resources/plugins/c.tgz");
  // d.tgz is found one level above the working directory, under "../src-host/resources".
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "d.tgz"), root + "/src-host/resources/d.tgz");

  // Capture starts only here, so the two successful lookups above are not counted.
  log_capture_start();
  log_capture_clear();
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "e.tgz"), std::nullopt);
  auto lines = log_capture_lines();
  // A failing resolver logs the three attempt lines without missing-file warnings. Then come five
  // working-directory tries and the final error line.
  ASSERT_EQ(lines.size(), 3u + 5u + 1u);  // attempts, working-directory tries, the error
  EXPECT_EQ(lines.back(), "error veltrane_helper::utils::sandbox: [资源解析] ✗ 所有尝试均未能找到文件: "
                          "e.tgz (当前工作目录: " + root + "/frontend)");
}

// With search_working_dir false, a file present under "<cwd>/resources" is not found. Only the
// three attempts and the error are logged, and none mentions CWD.
TEST(ResolveResourcePath, WithoutTheDevelopmentSearchTheWorkingDirectoryIsNeverTried) {
  TempDir work;
  std::string cwd = std::filesystem::canonical(work.path()).string();
  write_file(cwd + "/resources/a.tgz", "x");
  ScopedCwd in(cwd);
  const ResourceResolver no_resource_dir = resources_in(std::nullopt);
  log_capture_start();
  log_capture_clear();
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "a.tgz", /*search_working_dir=*/false), std::nullopt);
  for (const auto& line : log_capture_lines()) EXPECT_EQ(line.find("CWD"), std::string::npos) << line;
  EXPECT_EQ(log_capture_lines().size(), 3u + 1u);
}

// Files in our own directory inside a sticky, world-writable folder are accepted. Any directory on
// the way that others may write, without the sticky bit, makes the lookup skip that place with a
// warning. That holds whether the directory is reached directly, through a symlink, or as the
// resource directory.
TEST(ResolveResourcePath, SkipsPlacesOtherUsersCanWrite) {
  TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  // Like /tmp: everybody may create entries, only their owners may change them.
  const std::string shared = root + "/shared";
  std::filesystem::create_directories(shared + "/mine");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ScopedCwd in(shared + "/mine");

  // Ours inside the sticky folder: fine.
  write_file(shared + "/mine/resources/ours.tgz", "x");
  const ResourceResolver no_resource_dir = resources_in(std::nullopt);
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "ours.tgz", true), shared + "/mine/resources/ours.tgz");

  // A folder on the way that anyone may write to, as found or behind a link.
  write_file(shared + "/mine/resources/plugins/open.tgz", "x");
  // Mode 0777 with no sticky bit: anyone may replace open.tgz.
  ASSERT_EQ(::chmod((shared + "/mine/resources/plugins").c_str(), 0777), 0);
  write_file(root + "/open/resources/linked.tgz", "x");
  ASSERT_EQ(::chmod((root + "/open").c_str(), 0777), 0);
  // src-host in the working directory links to root/open (0777), so linked.tgz is reached as
  // "<cwd>/src-host/resources/linked.tgz".
  ASSERT_EQ(::symlink((root + "/open").c_str(), (shared + "/mine/src-host").c_str()), 0);
  // The resource directory is checked the same way.
  write_file(root + "/res/resources/shipped.tgz", "x");
  // 0757 grants write to others but not to the group; the other-write bit alone is enough to skip
  // the resource directory.
  ASSERT_EQ(::chmod((root + "/res/resources").c_str(), 0757), 0);
  const ResourceResolver resolver = resources_in(root + "/res");

  log_capture_start();
  for (const char* name : {"open.tgz", "linked.tgz", "shipped.tgz"}) {
    SCOPED_TRACE(name);
    log_capture_clear();
    // Each name exists only at a rejected place, so every lookup comes back empty.
    EXPECT_EQ(resolve_resource_path(resolver, name, true), std::nullopt);
    bool skipped = false;
    for (const auto& line : log_capture_lines())
      skipped = skipped || line.find("[资源解析] ! 跳过其他用户可写入的位置: ") != std::string::npos;
    EXPECT_TRUE(skipped);
  }

  // Planted by another user in the shared parent: `../src-host/resources/planted.tgz`.
  write_file(shared + "/src-host/resources/planted.tgz", "x");
  for (const std::string& p : {shared + "/src-host", shared + "/src-host/resources",
                              shared + "/src-host/resources/planted.tgz"})
    if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give files to another user";
  EXPECT_EQ(resolve_resource_path(no_resource_dir, "planted.tgz", true), std::nullopt);
}

// ---- archives ----

struct Entry {
  std::string path;
  // A type of 0 is taken by write_tar_gz to mean a hard link whose target is `data`.
  mode_t type = AE_IFREG;
  std::string data;  // content, or the link target for links
  mode_t perm = 0644;
};

// Every entry gets mtime 1000000000, so extraction can be checked to keep it. A hard link is
// written as a regular-file header with a link target, a symlink gets its target, and only regular
// files get a size and data. Passing gzip=false writes a plain tar.
void write_tar_gz(const std::string& file, const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, 1000000000, 0);
    if (e.type == 0) {  // hard link
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
      if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Empty regular files write no data; their header already declares size 0.
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Fails only when the archive cannot be opened. The stream is closed after extract_tar_gz returns,
// whatever its result.
Result<void> extract(const std::string& archive, const std::string& dest) {
  std::FILE* f = std::fopen(archive.c_str(), "rb");
  if (!f) return fail("cannot open test archive");
  auto r = extract_tar_gz(f, dest);
  std::fclose(f);
  return r;
}

// Gives the link's target text, or nullopt when readlink fails (no such path, or not a link).
// readlink adds no terminator, so exactly n bytes are taken.
std::optional<std::string> link_content(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The archive has one top directory, "node-v22/", which is stripped, so files land directly in
// dest. Setuid is dropped and the mtime is kept. A symlink replaces an existing file. Hard links,
// FIFOs and links with an empty target are skipped, yet a skipped entry's parent directory is
// still made.
TEST(ExtractTarGz, ReleaseArchiveLayout) {
  TempDir dir;
  std::string archive = dir.path() + "/node.tar.gz";
  write_tar_gz(archive, {
                            {"node-v22/", AE_IFDIR, "", 0755},
                            {"node-v22/bin/node", AE_IFREG, "ELF", 04755},
                            {"node-v22/lib/npm-cli.js", AE_IFREG, "js", 0644},
                            {"node-v22/bin/npm", AE_IFLNK, "../lib/npm-cli.js", 0777},
                            {"node-v22/bin/hard", 0, "node-v22/bin/node", 0755},
                            {"node-v22/share/fifo", AE_IFIFO, "", 0644},
                            {"node-v22/bin/nameless", AE_IFLNK, "", 0777},  // no link name
                            {"node-v22/include/node", AE_IFDIR, "", 0755},
                        });
  std::string dest = dir.path() + "/out/deep/node";  // missing parents are created
  // A regular file already sits where the archive puts a symlink; it must be replaced by the link.
  write_file(dest + "/bin/npm", "old file replaced by the link");
  auto r = extract(archive, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(dest + "/bin/node"), "ELF");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/bin/node").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(link_content(dest + "/bin/npm"), "../lib/npm-cli.js");
  // Reading through the recreated link gives lib/npm-cli.js's content, so the relative target
  // resolves inside dest.
  EXPECT_EQ(test::read_file(dest + "/bin/npm"), "js");
  EXPECT_FALSE(path_exists(dest + "/bin/hard"));
  EXPECT_FALSE(path_exists(dest + "/share/fifo"));
  EXPECT_FALSE(link_content(dest + "/bin/nameless"));
  EXPECT_TRUE(is_directory(dest + "/share"));  // a skipped entry still gets its parent
  EXPECT_TRUE(is_directory(dest + "/include/node"));
  EXPECT_FALSE(path_exists(dest + "/node-v22"));
}

// With "./" as the top entry, "." is the component stripped, so "package/" stays in the output.
TEST(ExtractTarGz, DotPrefixKeepsTopDirectory) {
  TempDir dir;
  std::string archive = dir.path() + "/pkg.tgz";
  write_tar_gz(archive, {{"./", AE_IFDIR, "", 0755}, {"./package/index.js", AE_IFREG, "x"}});
  ASSERT_TRUE(extract(archive, dir.path() + "/out"));
  EXPECT_EQ(test::read_file(dir.path() + "/out/package/index.js"), "x");
}

// Each case runs in a fresh directory. "OUTSIDE" in a link target becomes a real directory beside
// dest, and "DEST" in the expected error becomes dest. After each failure the outside directory
// must be empty and no "evil" file may exist next to dest. Rejected ".." and absolute entries are
// named as written, link cases by their destination path, and the last case surfaces the OS error
// for a directory over a file.
TEST(ExtractTarGz, EntriesLeavingTheDestinationOrBlockedFail) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"parent component", {{"top/ok", AE_IFREG, "ok"}, {"top/../../evil", AE_IFREG, "bad"}},
       "拒绝解压含有 .. 的条目: top/../../evil"},
      {"link with parent component", {{"top/../evil", AE_IFLNK, "x"}}, "拒绝解压含有 .. 的条目: top/../evil"},
      {"absolute path", {{"/abs/evil", AE_IFREG, "bad"}}, "拒绝解压使用绝对路径的条目: /abs/evil"},
      {"write through a link",
       {{"top/link", AE_IFLNK, "OUTSIDE"}, {"top/link/evil", AE_IFREG, "bad"}},
       "拒绝通过符号链接写入: DEST/link"},
      {"directory through a link",
       {{"top/link", AE_IFLNK, "OUTSIDE"}, {"top/link/sub/", AE_IFDIR, ""}},
       "拒绝通过符号链接写入: DEST/link"},
      {"directory where a file is", {{"top/f", AE_IFREG, "x"}, {"top/f/", AE_IFDIR, ""}},
       "File exists (os error 17)"},
  };
  // Each case is copied, so the OUTSIDE substitution edits the copy and leaves the table as
  // written.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string outside = dir.path() + "/outside", dest = dir.path() + "/dest";
    ASSERT_TRUE(create_dir_all(outside));
    for (auto& e : c.entries)
      if (e.data == "OUTSIDE") e.data = outside;
    auto replace = [&](std::string s) {
      // Only the first "DEST" is replaced; every expected message holds at most one.
      if (auto p = s.find("DEST"); p != std::string::npos) s.replace(p, 4, dest);
      return s;
    };
    write_tar_gz(dir.path() + "/a.tgz", c.entries);
    auto r = extract(dir.path() + "/a.tgz", dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), replace(c.error));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(path_exists(dir.path() + "/evil"));
  }
}

// A later regular-file entry at the path where an earlier entry made a symlink replaces the link.
// The outside file keeps "keep", and dest/f ends up a plain file holding "new".
TEST(ExtractTarGz, FileReplacesLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  std::string outside = dir.path() + "/outside.txt", dest = dir.path() + "/dest";
  write_file(outside, "keep");
  write_tar_gz(dir.path() + "/a.tgz", {{"top/f", AE_IFLNK, outside}, {"top/f", AE_IFREG, "new"}});
  auto r = extract(dir.path() + "/a.tgz", dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(outside), "keep");
  EXPECT_EQ(link_content(dest + "/f"), std::nullopt);
  EXPECT_EQ(test::read_file(dest + "/f"), "new");
}

TEST(ExtractTarGz, DestinationReachedThroughALinkIsKept) {
  // A linked ~/.veltrane (say, onto another disk): its link must stay and the files land
  // where it points, whether the destination exists already or not.
  TempDir dir;
  ASSERT_TRUE(create_dir_all(dir.path() + "/disk/veltrane/sandbox/node/bin"));
  ASSERT_EQ(::symlink((dir.path() + "/disk/veltrane").c_str(), (dir.path() + "/.veltrane").c_str()), 0);
  write_file(dir.path() + "/disk/veltrane/sandbox/node/bin/node", "old", 0444);
  write_tar_gz(dir.path() + "/a.tgz", {{"top/bin/node", AE_IFREG, "new", 0755},
                                       {"top/lib/x.js", AE_IFREG, "x"}});
  // The first destination already holds a read-only (0444) node file that must still end up "new";
  // the second does not exist yet. Both are reached through the ".veltrane" link.
  for (const char* dest : {"/.veltrane/sandbox/node", "/.veltrane/fresh/node"}) {
    SCOPED_TRACE(dest);
    auto r = extract(dir.path() + "/a.tgz", dir.path() + dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/.veltrane"));
    // substr(10) drops "/.veltrane" (ten characters), mapping dest onto the link's real target,
    // e.g. "/.veltrane/fresh/node" becomes "disk/veltrane/fresh/node".
    std::string real = dir.path() + "/disk/veltrane" + std::string(dest).substr(10);
    EXPECT_EQ(test::read_file(real + "/bin/node"), "new");
    EXPECT_EQ(test::read_file(real + "/lib/x.js"), "x");
  }
}

// The archive's permission is masked by the umask, for example 0666 under 022 gives 0644 and 0777
// under 077 gives 0700. The setuid bit is dropped in every case, so 04755 under umask 0 still ends
// as 0755.
TEST(ExtractTarGz, ModesAreSubjectToTheUmask) {
  TempDir dir;
  write_tar_gz(dir.path() + "/a.tgz", {{"top/all", AE_IFREG, "x", 0777},
                                       {"top/rw", AE_IFREG, "x", 0666},
                                       {"top/tool", AE_IFREG, "x", 04755}});
  struct Case {
    mode_t umask, all, rw, tool;
  } cases[] = {{022, 0755, 0644, 0755}, {077, 0700, 0600, 0700}, {0, 0777, 0666, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // One destination per mask, named in octal, e.g. "/out22" for 022 and "/out0" for 0.
    std::string dest = dir.path() + fmt::format("/out{:o}", c.umask);
    mode_t old_umask = ::umask(c.umask);
    auto r = extract(dir.path() + "/a.tgz", dest);
    ::umask(old_umask);
    ASSERT_TRUE(r) << r.error();
    struct stat st;
    for (auto [name, mode] : {std::pair{"all", c.all}, {"rw", c.rw}, {"tool", c.tool}}) {
      ASSERT_EQ(::stat((dest + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
  }
}

// With a bound of 1000 bytes, a (600) plus b (400) reaches exactly 1000 and both are kept. c would
// make 1001, so extraction stops before writing c, and the error names dest/c. d is never reached,
// and nothing is written outside dest.
TEST(ExtractTarGz, StopsOnceTheUnpackedTotalPassesTheBound) {
  TempDir dir;
  const std::string dest = dir.path() + "/dest", outside = dir.path() + "/outside.txt";
  write_file(outside, "keep");
  write_tar_gz(dir.path() + "/a.tgz", {{"top/a", AE_IFREG, std::string(600, 'a')},
                                       {"top/b", AE_IFREG, std::string(400, 'b')},
                                       {"top/c", AE_IFREG, "c"},
                                       {"top/d", AE_IFREG, "never reached"}});
  std::FILE* f = std::fopen((dir.path() + "/a.tgz").c_str(), "rb");
  ASSERT_TRUE(f);
  // The third argument is the bound on the total unpacked bytes.
  auto r = extract_tar_gz(f, dest, 1000);
  std::fclose(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "解压内容超过上限（1000 字节），已停止解压: " + dest + "/c");
  EXPECT_EQ(test::read_file(dest + "/a"), std::string(600, 'a'));  // up to the bound: kept
  EXPECT_EQ(test::read_file(dest + "/b"), std::string(400, 'b'));
  EXPECT_FALSE(path_exists(dest + "/c"));
  EXPECT_FALSE(path_exists(dest + "/d"));
  EXPECT_EQ(test::read_file(outside), "keep");
}

TEST(ExtractTarGz, DefaultBoundRefusesAHugeSparseEntry) {
  // 3 GiB of holes with ten bytes at the end: a small archive that unpacks past 2 GiB.
  TempDir dir;
  // 3 << 30 is 3 GiB. The sparse map below gives data only for the last 10 bytes, so the archive
  // stays tiny.
  const la_int64_t size = la_int64_t{3} << 30;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax(a);
  ASSERT_EQ(archive_write_open_filename(a, (dir.path() + "/sparse.tgz").c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "top/huge");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, size);
  archive_entry_sparse_add_entry(entry, size - 10, 10);
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_data(a, "0123456789", 10), 10);
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  // Under 100000 bytes on disk proves the holes were not stored as data.
  ASSERT_LT(std::filesystem::file_size(dir.path() + "/sparse.tgz"), 100000u);

  auto r = extract(dir.path() + "/sparse.tgz", dir.path() + "/dest");
  ASSERT_FALSE(r);
  // The default bound is 2 << 30, i.e. 2 GiB, and the error shows it in bytes. The entry's
  // declared 3 GiB already passes the bound, so dest/huge is never created.
  EXPECT_EQ(r.error(), fmt::format("解压内容超过上限（{} 字节），已停止解压: {}/dest/huge", uint64_t{2} << 30,
                                   dir.path()));
  EXPECT_FALSE(path_exists(dir.path() + "/dest/huge"));
}

// Both random bytes and an uncompressed tar fail with a non-empty error. Dest exists afterwards
// because it is made before the first entry is read, and no entry gets written.
TEST(ExtractTarGz, DataThatIsNotGzipFails) {
  TempDir dir;
  write_file(dir.path() + "/junk.tgz", std::string(4096, 'j'));
  write_tar_gz(dir.path() + "/plain.tar", {{"top/a", AE_IFREG, "x"}}, /*gzip=*/false);
  for (const char* name : {"/junk.tgz", "/plain.tar"}) {
    SCOPED_TRACE(name);
    std::string dest = dir.path() + "/dest" + name;
    auto r = extract(dir.path() + name, dest);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(is_directory(dest));  // made before the first entry is read
    EXPECT_FALSE(path_exists(dest + "/a"));
  }
}

}  // namespace
}  // namespace vh::sandbox
