#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace vh {
namespace {

using test::TempDir;
using test::write_file;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

TEST(RunCapture, OutputsExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::string out, err;
    std::optional<int> code, signal;
  } cases[] = {
      {"printf 'a\\nb'; printf err >&2", "a\nb", "err", 0, std::nullopt},
      {"exit 3", "", "", 3, std::nullopt},
      {"kill -TERM $$", "", "", std::nullopt, SIGTERM},
      {"cat; echo done", "done\n", "", 0, std::nullopt},  // standard input is empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_capture(sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
  }
}

TEST(RunCapture, OneMebibyteOnBothPipesDoesNotDeadlock) {
  auto r = run_capture(sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                          "head -c 1048576 /dev/zero"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 2u * 1048576);
  EXPECT_EQ(r->err.size(), 1048576u);
}

// A program that writes without end does not take all memory: each output keeps its first
// kMaxCapturedBytes, the rest is read and dropped so the program still runs to its end.
TEST(RunCapture, EachOutputIsKeptUpToItsBound) {
  auto r = run_capture(sh("printf start; head -c 100000000 /dev/zero; head -c 40000000 /dev/zero >&2; exit 7"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 7);
  EXPECT_EQ(r->out.size(), kMaxCapturedBytes);
  EXPECT_EQ(r->err.size(), kMaxCapturedBytes);
  EXPECT_TRUE(r->out.starts_with("start"));
}

// A program that leaves something running in the background with its output (a shell whose
// start-up file starts a job) ends the run once it has itself ended and the grace has passed;
// what it wrote before is kept.
TEST(RunCapture, ABackgroundChildHoldingThePipesDoesNotHoldTheRun) {
  TempDir dir;
  ProcessOptions o = sh("sleep 600 & echo $! > \"$0\"; echo done; echo also >&2");
  o.args.push_back(dir.path() + "/bg.pid");
  o.output_grace = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = run_capture(o);
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(std::stoi(test::read_file(dir.path() + "/bg.pid")), SIGKILL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err, "also\n");
  EXPECT_EQ(r->status.code, 0);
  // The background child outlives any plausible run by far: only waiting on its pipes could
  // take this long.
  EXPECT_LT(took, std::chrono::seconds(300));
}

// A bounded run that ends in time is untouched; one that has not ended by its bound is stopped
// with everything it started (a child that ignores TERM too), keeping what it wrote. So is a
// child left holding the outputs of a run that ended.
TEST(RunCapture, BoundedRunStopsWithAllItStarted) {
  TempDir dir;
  std::string pids = dir.path() + "/pids";
  const std::string hang_with_child =
      "(trap '' TERM; exec sleep 300) & echo $$ $! > \"$0\"; printf partial; exec sleep 300";
  struct Case {
    const char* name;
    std::string script;
    bool timed_out;
    std::string out;
    std::optional<int> code, signal;
  } cases[] = {
      {"ends in time", "echo hi; exit 3", false, "hi\n", 3, std::nullopt},
      {"never ends", hang_with_child, true, "partial", std::nullopt, SIGTERM},
      {"ignores TERM itself", "trap '' TERM; printf x; sleep 300 & wait", true, "x", std::nullopt, SIGKILL},
      {"closes its outputs, then hangs", "printf y; exec >&- 2>&-; exec sleep 300", true, "y",
       std::nullopt, SIGTERM},
      {"ends, leaving a child on its outputs",
       "(trap '' TERM; exec sleep 300) & echo $$ $! > \"$0\"; echo hi", false, "hi\n", 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    ProcessOptions o = sh(c.script);
    o.args.push_back(pids);
    o.timeout = std::chrono::milliseconds(300);
    o.output_grace = std::chrono::milliseconds(100);
    auto r = run_capture(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_EQ(r->status.signal, c.signal);
    for (pid_t pid : test::fake_hang_pids(pids)) EXPECT_TRUE(test::wait_gone(pid)) << pid;
  }
}

// At the program's exit every bounded run still going is stopped, with what it started.
TEST(StopBoundedRuns, LeavesNoHungRunBehind) {
  TempDir dir;
  std::string pids = dir.path() + "/pids";
  ProcessOptions o = sh("(trap '' TERM; exec sleep 300) & echo $$ $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 300");
  o.args.push_back(pids);
  o.timeout = std::chrono::seconds(600);
  stop_bounded_runs();  // nothing runs: returns at once
  std::optional<Result<CapturedOutput>> r;
  std::thread run([&] { r = run_capture(o); });
  for (int i = 0; i < 1000 && !std::filesystem::exists(pids); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto started = test::fake_hang_pids(pids);
  ASSERT_EQ(started.size(), 2u);
  stop_bounded_runs();
  for (pid_t pid : started) EXPECT_TRUE(test::wait_gone(pid)) << pid;
  run.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status.signal, SIGTERM);
}

TEST(RunCapture, StartFailuresGiveOsErrorTexts) {
  TempDir dir;
  write_file(dir.path() + "/noexec", "#!/bin/sh\n", 0644);
  ProcessOptions missing_cwd = sh("true");
  missing_cwd.cwd = dir.path() + "/missing";
  ProcessOptions not_found;
  not_found.program = "vh-no-such-program-anywhere";
  ProcessOptions not_executable;
  not_executable.program = dir.path() + "/noexec";
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string error;
  } cases[] = {
      {"missing cwd", missing_cwd, "No such file or directory (os error 2)"},
      {"bare name not found", not_found, "No such file or directory (os error 2)"},
      {"not executable", not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_capture(c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RunCapture, EnvironmentCwdAndChildPathLookup) {
  TempDir dir;
  write_file(dir.path() + "/bin/vh-fake-tool", "#!/bin/sh\necho \"tool $FOO $(pwd)\"\n", 0755);
  test::ScopedEnv removed("VH_PROCESS_TEST_REMOVED", std::string("x"));
  test::ScopedEnv replaced("FOO", std::string("parent"));

  // The bare name is only on the child's PATH, never the parent's.
  ProcessOptions o;
  o.program = "vh-fake-tool";
  o.env = {{"PATH", dir.path() + "/bin:/usr/bin:/bin"}, {"FOO", "child"}};
  o.cwd = dir.path();
  auto r = run_capture(o);
  ASSERT_TRUE(r) << r.error();
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  EXPECT_EQ(r->out, std::string("tool child ") + real + "\n");

  ProcessOptions e = sh("echo \"${VH_PROCESS_TEST_REMOVED-unset}|$FOO\"");
  e.env_remove = {"VH_PROCESS_TEST_REMOVED"};
  auto r2 = run_capture(e);
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(r2->out, "unset|parent\n");
}

TEST(RunCapture, ChildInheritsNoExtraDescriptorsAndDefaultSigpipe) {
  // A descriptor the parent leaked without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto r = run_capture(sh("ls /proc/self/fd; grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();
  // ls itself opens one descriptor for the directory it lists: 0, 1, 2 and that one.
  auto lines = r->out;
  int fds = 0;
  for (size_t pos = 0; (pos = lines.find('\n', pos)) != std::string::npos; ++pos) ++fds;
  EXPECT_EQ(fds, 4 + 2) << r->out;
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
  // The parent ignores SIGPIPE; the child must not (signal 13 is the mask bit 0x1000).
  auto ign = r->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(SpawnDetached, AppendsToFilesInNewSessionAndIsReaped) {
  TempDir dir;
  std::string out = dir.path() + "/out.log", err = dir.path() + "/err.log";
  write_file(out, "old\n");
  auto pid = spawn_detached(sh("echo new; echo oops >&2; ps -o sid= -p $$ | tr -d ' '; "
                               "read x || echo eof"),
                            out, err);
  ASSERT_TRUE(pid) << pid.error();
  // Wait until the reaper has collected it: the PID then no longer exists at all.
  for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(*pid, 0), 0) << "child still present (zombie?)";
  EXPECT_EQ(test::read_file(out), "old\nnew\n" + std::to_string(*pid) + "\neof\n");
  EXPECT_EQ(test::read_file(err), "oops\n");
  struct stat st;
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // a new output file is the owner's alone
}

// A watched child reports its end, and stopping it reaches its whole process group.
TEST(SpawnWatched, ReportsTheEndAndStopsTheWholeGroup) {
  TempDir dir;
  std::string out = dir.path() + "/out.log";
  auto quick = spawn_watched(sh("exit 3"), out, out);
  ASSERT_TRUE(quick) << quick.error();
  std::optional<ExitStatus> status;
  for (int i = 0; i < 2000 && !status; ++i) {
    status = quick->try_wait();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(quick->kill_group(SIGTERM));  // reaped: the number may belong to someone else

  // The shell waits on a grandchild; both go when the group is stopped.
  auto parent = spawn_watched(sh("sleep 30 & echo $! ; wait"), out, out);
  ASSERT_TRUE(parent) << parent.error();
  std::string grandchild;
  for (int i = 0; i < 2000 && grandchild.find('\n') == std::string::npos; ++i) {
    grandchild = test::read_file(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_t sleeper = std::stoi(grandchild);
  EXPECT_FALSE(parent->try_wait());
  EXPECT_TRUE(parent->kill_group(SIGTERM));
  status.reset();
  for (int i = 0; i < 2000 && !status; ++i) {
    status = parent->try_wait();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  for (int i = 0; i < 500 && ::kill(sleeper, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(sleeper, 0), 0) << "the grandchild outlived its group";
}

TEST(SpawnPiped, TalksOverThreePipes) {
  ignore_sigpipe();
  auto child = spawn_piped(sh("read line; echo \"got $line\"; echo e >&2; exit 4"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin("hello\n"));
  child->close_stdin();
  std::string out, err;
  for (;;) {
    auto chunk = PipedChild::read_some(child->stdout_fd());
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    out += *chunk;
  }
  auto e = PipedChild::read_some(child->stderr_fd());
  ASSERT_TRUE(e);
  err = *e;
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(err, "e\n");
  EXPECT_EQ(status->code, 4);
  EXPECT_FALSE(child->kill(SIGTERM));  // already reaped
}

TEST(SpawnPiped, WriteToExitedChildIsBrokenPipeAndKillWorks) {
  ignore_sigpipe();
  auto quick = spawn_piped(sh("exec 0<&-; exit 0"));
  ASSERT_TRUE(quick);
  ASSERT_TRUE(quick->wait());
  // Large enough to never fit in the pipe buffer, so the write must notice the closed end.
  auto w = quick->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");

  auto sleeper = spawn_piped(sh("exec sleep 30"));
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(sleeper->kill(SIGKILL));
  auto status = sleeper->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace vh
