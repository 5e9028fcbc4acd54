/*
 * Tests the file helpers: write_file_atomic and write_private_file_atomic, which write a temporary
 * beside the target and rename it over the target, plus read_file, path_exists, create_dir_all and
 * is_directory. Small helpers read a permission mode, list a directory in sorted order, find a
 * target's temporaries, backdate timestamps and leave a temporary behind by killing a forked
 * writer. The tests combine them to check new and kept modes, link handling, cleanup after failure
 * and removal of stale temporaries. Each test works in its own TempDir, so a listing shows only
 * what the test and the function under test created.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace vh {
namespace {

using test::TempDir;

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits and drop the file type,
// so results compare with literals such as 0600; stat follows links, so a link reports its
// target's mode.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A failed stat only records a non-fatal failure; the zeroed struct then makes the result 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so comparisons with vector literals do not depend on iteration order; dot files are
// included, which is what lets the tests see temporaries.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, NewFileModeAndOldFileModeKept) {
  TempDir dir;
  std::string fresh = dir.path() + "/fresh.json", secret = dir.path() + "/env",
              shared = dir.path() + "/shared.json";
  ASSERT_TRUE(write_file_atomic(fresh, "{}"));
  // No mode argument and no existing file: the new file is 0600.
  EXPECT_EQ(mode_of(fresh), 0600u);
  ASSERT_TRUE(write_file_atomic(shared, "a", 0644));
  EXPECT_EQ(mode_of(shared), 0644u);

  test::write_file(secret, "old", 0640);
  ASSERT_TRUE(write_file_atomic(secret, "new contents", 0600));
  EXPECT_EQ(test::read_file(secret), "new contents");
  // The existing file's 0640 survives a rewrite that passes 0600, because no ExistingMode argument
  // is given here.
  EXPECT_EQ(mode_of(secret), 0640u);
  // Nothing but the files themselves is left behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"env", "fresh.json", "shared.json"}));
}

TEST(WriteFileAtomic, FollowsLinksSoTheyStay) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/real");
  std::string target = dir.path() + "/real/config.json";
  test::write_file(target, "old", 0604);
  // A chain: relative link to a link to the file.
  ASSERT_EQ(::symlink("real/config.json", (dir.path() + "/middle").c_str()), 0);
  // The chain is config.json -> middle -> real/config.json; each relative target resolves against
  // the directory holding the link.
  ASSERT_EQ(::symlink("middle", (dir.path() + "/config.json").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir.path() + "/config.json", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/config.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/middle"));
  EXPECT_EQ(test::read_file(target), "new");
  // 0604 is a mode the default of 0600 would never produce, so this shows the target's old mode
  // was kept.
  EXPECT_EQ(mode_of(target), 0604u);

  // A dangling link gets its file created where it points.
  ASSERT_EQ(::symlink("real/later.json", (dir.path() + "/later.json").c_str()), 0);
  // A dangling link is still followed: the file is created at real/later.json and the link is left
  // in place.
  ASSERT_TRUE(write_file_atomic(dir.path() + "/later.json", "x"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/later.json"));
  EXPECT_EQ(test::read_file(dir.path() + "/real/later.json"), "x");
}

TEST(WriteFileAtomic, FailureKeepsOldStateAndLeavesNoTemporary) {
  TempDir dir;
  // The target is a directory: the rename fails after the temporary was written.
  std::filesystem::create_directories(dir.path() + "/taken/inner");
  // The target is a non-empty directory, so renaming the temporary over it fails with EISDIR after
  // the temporary was already written.
  auto r = write_file_atomic(dir.path() + "/taken", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // Only the directory is listed, so the failed rename removed its temporary.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"taken"}));

  // The parent directories do not exist, so even the temporary cannot be created and the error is
  // ENOENT.
  auto missing = write_file_atomic(dir.path() + "/no/such/dir/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  if (::geteuid() != 0) {  // root writes anywhere
    std::string locked = dir.path() + "/locked";
    std::filesystem::create_directories(locked);
    test::write_file(locked + "/f", "old");
    ::chmod(locked.c_str(), 0555);
    // The directory is 0555, so no temporary can be made beside f; the mode is set back to 0755
    // right after the call, before any ASSERT can return early, so TempDir can still delete the
    // directory.
    auto denied = write_file_atomic(locked + "/f", "new");
    ::chmod(locked.c_str(), 0755);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    EXPECT_EQ(test::read_file(locked + "/f"), "old");
    EXPECT_EQ(names_in(locked), (std::vector<std::string>{"f"}));
  }
}

// A name write_file_atomic gives the temporaries of `base` in `dir`.
std::vector<std::string> temps_in(const std::string& dir, const std::string& base) {
  // Matches by prefix only, so any suffix counts; the stale-temporary test adds its look-alikes
  // only after it has finished using this.
  std::vector<std::string> found;
  for (const auto& name : names_in(dir))
    if (name.starts_with("." + base + ".tmp")) found.push_back(name);
  return found;
}

// Moves both access and modification time back by `seconds`; for example, age(p, 3600) makes p
// look an hour older.
void age(const std::string& path, int seconds) {
  struct stat st {};
  // lstat with AT_SYMLINK_NOFOLLOW below changes a link's own times, not its target's, which the
  // dangling-link look-alike needs.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= seconds;
  times[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Kills a child that rewrites `path` over and over while one of its temporaries is on disk,
// until a kill leaves one behind. Returns its name.
std::string kill_a_writer_mid_write(const std::string& dir, const std::string& base) {
  // 8 << 20 is 8388608 bytes, so each write keeps its temporary on disk long enough for a SIGKILL
  // to land mid-write.
  const std::string big(8 << 20, 'k');
  // A kill can land between a rename and the next write and leave nothing behind, so up to 50
  // attempts are made.
  for (int attempt = 0; attempt < 50; ++attempt) {
    pid_t child = ::fork();
    // The child never leaves this loop; only SIGKILL ends it.
    if (child == 0) {
      for (;;) (void)write_file_atomic(dir + "/" + base, big);
    }
    // A failed fork returns -1, which this check reports.
    EXPECT_GT(child, 0);
    while (temps_in(dir, base).empty()) ::usleep(200);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms the child was ended by the signal rather than exiting by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    if (auto left = temps_in(dir, base); !left.empty()) return left.front();
  }
  ADD_FAILURE() << "no kill left a temporary file behind";
  // An empty name tells the caller that no attempt left a temporary.
  return {};
}

TEST(WriteFileAtomic, TemporaryOfAKilledWriterIsPrivateAndRemovedOnceStale) {
  TempDir dir;
  const std::string d = dir.path();
  // The target is 0644, but the check below expects the leftover temporary to be 0600, not a copy
  // of the target's mode.
  test::write_file(d + "/veltrane.json", "{}", 0644);
  std::string left = kill_a_writer_mid_write(d, "veltrane.json");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(mode_of(d + "/" + left), 0600u);  // a copy of a file with keys in it

  // Look-alikes that are not ours, or not stale, stay.
  test::write_file(d + "/.veltrane.json.tmpzz", "not hex");
  // The look-alikes each differ in one way: a non-hex suffix, another file's base name, no leading
  // dot, a 17-digit suffix, and a link rather than a file.
  test::write_file(d + "/.env.tmp1f", "another file's");
  test::write_file(d + "/veltrane.json.tmp1f", "no leading dot");
  test::write_file(d + "/.veltrane.json.tmp1234567890abcdef0", "17 digits");
  ASSERT_EQ(::symlink("/nowhere", (d + "/.veltrane.json.tmpab").c_str()), 0);
  // Everything present, including the killed writer's temporary, is made an hour old; .tmpcd is
  // written afterwards, so it stays fresh.
  for (const auto& name : names_in(d)) age(d + "/" + name, 3600);
  test::write_file(d + "/.veltrane.json.tmpcd", "a writer at work");

  ASSERT_TRUE(write_file_atomic(d + "/veltrane.json", "{\"a\":1}"));
  EXPECT_EQ(test::read_file(d + "/veltrane.json"), "{\"a\":1}");
  // The killed writer's temporary is the only name missing from the list: this write removed that
  // stale temporary and kept every look-alike and the fresh one.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{".env.tmp1f", ".veltrane.json.tmp1234567890abcdef0",
                                                   ".veltrane.json.tmpab", ".veltrane.json.tmpcd",
                                                   ".veltrane.json.tmpzz", "veltrane.json",
                                                   "veltrane.json.tmp1f"}));
}

TEST(WriteFileAtomic, ExistingModeKeptOrReplaced) {
  TempDir dir;
  std::string kept = dir.path() + "/kept", replaced = dir.path() + "/replaced";
  test::write_file(kept, "old", 0644);
  test::write_file(replaced, "old", 0644);
  // keep leaves the existing 0644 in place; replace applies the 0600 that was passed in.
  ASSERT_TRUE(write_file_atomic(kept, "new", 0600, ExistingMode::keep));
  ASSERT_TRUE(write_file_atomic(replaced, "new", 0600, ExistingMode::replace));
  EXPECT_EQ(mode_of(kept), 0644u);
  EXPECT_EQ(mode_of(replaced), 0600u);
}

// Refusing to replace: a missing file is created whole; an existing one (a dangling link's
// target counts as missing) stays byte for byte and the write fails with EEXIST's text.
TEST(WriteFileAtomic, RefuseCreatesOnlyWhereNothingIs) {
  TempDir dir;
  std::string fresh = dir.path() + "/fresh", taken = dir.path() + "/taken";
  test::write_file(taken, "first", 0644);
  // The link points at a "target" that does not exist yet, so refuse treats the path as free and
  // creates target through the link.
  ASSERT_EQ(::symlink("target", (dir.path() + "/link").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(fresh, "new", 0600, ExistingMode::refuse));
  ASSERT_TRUE(write_file_atomic(dir.path() + "/link", "via link", 0600, ExistingMode::refuse));
  auto r = write_file_atomic(taken, "second", 0600, ExistingMode::refuse);
  ASSERT_FALSE(r.has_value());
  // The error is the same text os_error_text produces for EEXIST.
  EXPECT_EQ(r.error(), os_error_text(EEXIST));
  EXPECT_EQ(test::read_file(fresh), "new");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(test::read_file(dir.path() + "/target"), "via link");
  EXPECT_EQ(test::read_file(taken), "first");
  EXPECT_EQ(mode_of(taken), 0644u);
  // No temporaries are left, and the link is still there beside the file it created.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh", "link", "taken", "target"}));
}

// A private file replaces whatever entry stands at its path, never what a link there leads to;
// refusing, a link (even a dangling one) counts as something there.
TEST(WritePrivateFileAtomic, NeverFollowsTheEntryAtThePath) {
  struct Case {
    const char* name;
    const char* link_to;  // the entry at the path is a link to this, or a 0644 file when null
    ExistingMode existing;
    // Whether the call is expected to succeed.
    bool written;
  } cases[] = {
      {"file readable by others", nullptr, ExistingMode::replace, true},
      {"link to a file", "target", ExistingMode::replace, true},
      {"dangling link", "nowhere", ExistingMode::replace, true},
      {"link, refusing", "target", ExistingMode::refuse, false},
      {"dangling link, refusing", "nowhere", ExistingMode::refuse, false},
  };
  // Each case gets a fresh TempDir so earlier cases leave no entries behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/secret", target = dir.path() + "/target";
    // In every case this file must come out with the same contents and mode, which shows a link at
    // the path is never written through.
    test::write_file(target, "user's own", 0644);
    if (c.link_to) ASSERT_EQ(::symlink(c.link_to, path.c_str()), 0);
    else test::write_file(path, "old", 0644);
    // No mode is passed; a written file comes out 0600.
    auto r = write_private_file_atomic(path, "new", c.existing);
    EXPECT_EQ(r.has_value(), c.written);
    EXPECT_EQ(test::read_file(target), "user's own");
    EXPECT_EQ(mode_of(target), 0644u);
    std::vector<std::string> want{"secret", "target"};
    // Exactly two entries: no temporary remains and nothing was created where a dangling link
    // points.
    EXPECT_EQ(names_in(dir.path()), want);
    if (!c.written) {
      EXPECT_EQ(r.error(), os_error_text(EEXIST));
      // When refused, the link itself is left untouched.
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      continue;
    }
    // When written, the link was replaced by a regular file instead of being followed.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

// Opening a FIFO for reading blocks with no writer, and /dev/zero never ends, so each read runs in
// a child under a watchdog; a hang then fails the test instead of stalling the suite.
TEST(FileHelpers, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo", device = dir.path() + "/device";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);  // would never end
  for (const std::string& path : {fifo, device}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(test::in_child_with_watchdog([&] {
      auto r = read_file(path);
      // The error is a fixed prefix followed by the path.
      return !r && r.error() == "不是普通文件: " + path;
    }));
  }
}

TEST(FileHelpers, ExistenceReadAndDirectories) {
  TempDir dir;
  std::string d = dir.path();
  ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);
  EXPECT_FALSE(path_exists(d + "/dangling"));  // links are followed
  EXPECT_TRUE(path_exists(d));

  // A missing file gives the ENOENT text in the same "(os error N)" format as the writers use.
  auto missing = read_file(d + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The length of 4 keeps the embedded NUL and the byte after it, and read_file returns all four
  // bytes.
  test::write_file(d + "/bytes", std::string("a\0b\xFF", 4));
  EXPECT_EQ(read_file(d + "/bytes"), std::string("a\0b\xFF", 4));

  // Doubled and trailing slashes are accepted.
  ASSERT_TRUE(create_dir_all(d + "/a//b/c/"));
  EXPECT_TRUE(is_directory(d + "/a/b/c"));
  ASSERT_TRUE(create_dir_all(d + "/a/b"));  // already there
  test::write_file(d + "/file", "x");
  // A regular file in the middle of the path makes the call fail.
  EXPECT_FALSE(create_dir_all(d + "/file/sub"));
  // The path exists but is a file, so existing alone is not counted as success.
  EXPECT_FALSE(create_dir_all(d + "/file"));
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vh
