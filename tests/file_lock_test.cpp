// Lock files that every copy of the program takes: odd paths fail at once, a held lock answers
// busy, lock files are private and do not stay behind.
#include "core/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/test_env.h"

namespace vh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, PathsThatAreNotRegularFilesFailAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { fs::create_directories(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [](const std::string& p) { fs::create_symlink(p + ".target", p); }},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::string path = dir.path() + "/.x.lock";
    c.make(path);
    // Each in a child with an alarm: a lock that blocked on the FIFO would end it.
    EXPECT_TRUE(test::in_child_with_watchdog([&] {
      auto lock = lock_file(path, 10s);
      return !lock && !lock.error().busy && lock.error().text == "不是普通文件: " + path;
    }, 5)) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
    EXPECT_FALSE(fs::exists(path + ".target")) << c.name;
  }
}

TEST(FileLock, HeldLockIsBusyAndIsFreeAgainAfterwards) {
  test::TempDir dir;
  std::string path = dir.path() + "/new/.x.lock";
  ::umask(022);
  {
    auto held = lock_file(path, 0ms);
    ASSERT_TRUE(held) << held.error().text;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Another open of the file stands for another copy of the program.
    auto second = lock_file(path, 20ms);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy);
    EXPECT_EQ(second.error().text, "等待其他进程释放 " + path + " 超时");
  }
  EXPECT_FALSE(fs::exists(path));  // nothing stays behind
  EXPECT_TRUE(lock_file(path, 0ms));
}

// Copies that lock, count one up in a shared file and let go, many times over: each release
// removes the lock file, so copies keep meeting a file that was removed under them.
TEST(FileLock, CopiesNeverHoldItTogether) {
  test::TempDir dir;
  std::string lock_path = dir.path() + "/.count.lock";
  std::string count_path = dir.path() + "/count";
  test::write_file(count_path, "0");
  constexpr int kCopies = 4, kRounds = 300;
  auto answers = test::in_program_copies(kCopies, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      auto lock = lock_file(lock_path, 10s);
      if (!lock) return lock.error().text;
      std::string text = test::read_file(count_path);
      if (text.empty()) return std::string("another copy was writing the count");
      test::write_file(count_path, std::to_string(std::stoi(text) + 1));
    }
    return std::string();
  });
  for (const auto& a : answers) EXPECT_EQ(a, std::optional<std::string>(""));
  EXPECT_EQ(test::read_file(count_path), std::to_string(kCopies * kRounds));
}

// A full uninstallation removes the directory under a held lock; a copy that then locks there
// keeps its lock when the first one lets go.
TEST(FileLock, ReleaseAfterTheDirectoryWentLeavesTheNextHoldersLock) {
  test::TempDir dir;
  std::string path = dir.path() + "/app/.x.lock";
  auto first = lock_file(path, 0ms);
  ASSERT_TRUE(first) << first.error().text;
  fs::remove_all(dir.path() + "/app");
  auto second = lock_file(path, 0ms);
  ASSERT_TRUE(second) << second.error().text;
  first = FileLock();
  auto third = lock_file(path, 0ms);
  EXPECT_FALSE(third);
  EXPECT_TRUE(fs::exists(path));
}

TEST(FileLock, LockFileNamesSitBesideTheFile) {
  EXPECT_EQ(lock_file_path_for("/h/.veltrane/veltrane.json"), "/h/.veltrane/.veltrane.json.lock");
  EXPECT_EQ(lock_file_path_for("/h/.veltrane/env"), "/h/.veltrane/.env.lock");
}

}  // namespace
}  // namespace vh
