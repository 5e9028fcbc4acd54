// Gateway status (from /proc) and the gateway's two log files: tail, merge, clear.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <memory>

#include "commands/service.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"

namespace vh::service {

namespace {

spdlog::logger& log() { return logger("veltrane_helper::commands::service"); }

std::string log_path(const char* name) { return sandbox::get_veltrane_dir() + "/logs/" + name; }

// Small files under /proc: read() until end (their size reads as 0).
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<uint64_t> to_u64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The boot time in whole seconds since the epoch, as /proc/stat's "btime" gives it: the wall
// clock less the time since boot, cut to whole seconds. Asking the two clocks costs next to
// nothing, while /proc/stat is built afresh for every read (a line per CPU and every interrupt
// counter). The boot clock is read before and after the wall clock, so the difference lies
// between two bounds; when both bounds give the same whole second, that is the kernel's figure.
// Otherwise (a second boundary between the readings) /proc/stat answers.
std::optional<uint64_t> boot_time_from_clocks() {
  timespec boot_before{}, wall{}, boot_after{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot_before) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot_after) != 0)
    return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  auto whole_secs = [](__int128 v) {  // rounded down, as the kernel's seconds are
    __int128 s = v / 1'000'000'000;
    return v % 1'000'000'000 < 0 ? s - 1 : s;
  };
  __int128 low = whole_secs(ns(wall) - ns(boot_after));
  __int128 high = whole_secs(ns(wall) - ns(boot_before));
  if (low != high || low < 0) return std::nullopt;
  return static_cast<uint64_t>(low);
}

std::optional<uint64_t> boot_time_secs() {
  if (auto secs = boot_time_from_clocks()) return secs;
  auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  at += 7;
  size_t end = stat->find('\n', at);
  return to_u64(trim_view(std::string_view(*stat).substr(at, end == std::string::npos ? std::string::npos : end - at)));
}

}  // namespace

std::optional<ProcFigures> read_proc_figures(uint32_t pid) {
  auto stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // starttime is field 22, rss (pages) field 24.
  if (fields.size() < 22) return std::nullopt;
  auto start_ticks = to_u64(fields[22 - 3]);
  auto rss_pages = to_u64(fields[24 - 3]);
  auto boot = boot_time_secs();
  long hz = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  if (!start_ticks || !rss_pages || !boot || hz <= 0 || page <= 0) return std::nullopt;
  return ProcFigures{*rss_pages * static_cast<uint64_t>(page),
                     *boot + *start_ticks / static_cast<uint64_t>(hz)};
}

CommandResult get_service_status() {
  Value status = Value::object();
  auto pid = find_gateway_pid();
  status["running"] = pid.has_value();
  status["pid"] = pid ? Value(*pid) : Value(nullptr);
  status["port"] = GATEWAY_PORT;
  status["uptime_seconds"] = nullptr;
  status["memory_mb"] = nullptr;
  status["cpu_percent"] = nullptr;
  if (!pid) return status;

  if (auto figures = read_proc_figures(*pid)) {
    status["memory_mb"] = static_cast<double>(figures->rss_bytes) / 1024.0 / 1024.0;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    if (now_secs >= 0 && static_cast<uint64_t>(now_secs) >= figures->start_time_secs)
      status["uptime_seconds"] = static_cast<uint64_t>(now_secs) - figures->start_time_secs;
  }
  return status;
}

namespace {

// A line whose end (or start) lies beyond what is kept is marked where it was cut.
constexpr std::string_view kCutTail = "…[截断]";
constexpr std::string_view kCutHead = "[截断]…";

}  // namespace

std::vector<std::string> read_log_tail(const std::string& path, uint32_t count) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  count = std::min(count, kMaxLogLines);
  if (count == 0) return {};

  auto failed = [&](int err) {
    log().debug("[服务] 读取日志失败 {}: {}", path, os_error_text(err));
    return std::vector<std::string>{};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  // What one call may cost is bounded whatever the file holds: at most kLogScanBytes are read
  // from its end, and of each line only its first kMaxLogLineBytes are kept (a line longer than
  // that is cut and marked). Older lines beyond the read part are not reached.
  struct Line {
    std::string rev;  // the line's bytes in reverse order (the kept part)
    bool cut_tail = false;
    // Whether any byte of the line, kept or not, is more than white space: a long run of spaces
    // is blank, not a line to cut and mark. Read backwards, the continuation bytes of a character
    // come before its lead byte; they wait in `pending` (newest first) until it arrives.
    bool shows_text = false;
    char pending[2] = {};
    size_t pending_count = 0;
  };
  // Newest first; only lines that show something (not blank after trimming) are kept, so blank
  // ones never use up the count.
  std::vector<std::string> collected;
  Line current;
  auto keep_window = [&] {
    // Reading backwards, the line's beginning arrives last: drop what lies past the kept part.
    if (current.rev.size() > kMaxLogLineBytes) {
      current.rev.erase(0, current.rev.size() - kMaxLogLineBytes);
      current.cut_tail = true;
    }
  };
  auto note_byte = [&](char c) {
    if (current.shows_text) return;
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      if (current.pending_count < 2) current.pending[current.pending_count++] = c;
      else current.shows_text = true;  // no white space is that long
      return;
    }
    char seq[3] = {c};
    for (size_t i = 0; i < current.pending_count; ++i)
      seq[1 + i] = current.pending[current.pending_count - 1 - i];
    if (!trim_view(std::string_view(seq, 1 + current.pending_count)).empty()) current.shows_text = true;
    current.pending_count = 0;
  };
  auto finish_line = [&](bool cut_head) {
    // Continuation bytes without their lead byte show as U+FFFD, unless the read part cut the
    // character off at the line's front.
    if (!current.shows_text && (current.pending_count == 0 || cut_head)) {
      current = Line{};
      return;
    }
    keep_window();
    std::string bytes(current.rev.rbegin(), current.rev.rend());
    if (cut_head) {
      // The rest of a character that began before the read part is cut off with it.
      size_t k = 0;
      while (k < bytes.size() && k < 3 && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80) ++k;
      bytes.erase(0, k);
    }
    bool cut_tail = current.cut_tail;
    current = Line{};
    std::string line;
    if (cut_tail) {
      line = trim(lossy_utf8(std::string_view(bytes).substr(0, utf8_clean_length(bytes))));
      line += kCutTail;
    } else {
      line = trim(lossy_utf8(bytes));
    }
    if (line.empty()) return;
    if (cut_head) line.insert(0, kCutHead);
    collected.push_back(std::move(line));
  };
  off_t position = st.st_size;
  off_t stop_at = st.st_size > static_cast<off_t>(kLogScanBytes) ? st.st_size - static_cast<off_t>(kLogScanBytes) : 0;
  static constexpr size_t kBlock = 65536;
  std::unique_ptr<char[]> block(new char[kBlock]);
  auto read_at = [&](off_t at, size_t len) -> int {
    size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, block.get() + got, len - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;  // shrank underneath us: a short read
      got += static_cast<size_t>(n);
    }
    return 0;
  };
  while (collected.size() < count && position > stop_at) {
    size_t len = static_cast<size_t>(std::min<off_t>(position - stop_at, static_cast<off_t>(kBlock)));
    position -= static_cast<off_t>(len);
    if (int err = read_at(position, len)) return failed(err);
    for (size_t k = len; k-- > 0 && collected.size() < count;) {
      char c = block[k];
      if (c == '\r') continue;
      if (c == '\n') {
        if (!current.rev.empty()) finish_line(false);
        continue;
      }
      current.rev.push_back(c);
      note_byte(c);
      if (current.rev.size() >= 2 * kMaxLogLineBytes) keep_window();
    }
  }
  if (collected.size() < count && !current.rev.empty()) {
    // The oldest line read: whole when it starts the file or the read part begins right after
    // a line feed (carriage returns, dropped anyway, may stand between); otherwise its start lies
    // before the part read and it is shown as cut at its front as well.
    bool cut_head = false;
    if (position > 0) {
      size_t len = static_cast<size_t>(std::min<off_t>(position, 4096));
      if (int err = read_at(position - static_cast<off_t>(len), len)) return failed(err);
      size_t k = len;
      while (k > 0 && block[k - 1] == '\r') --k;
      cut_head = k > 0 ? block[k - 1] != '\n' : position > static_cast<off_t>(len);
    }
    finish_line(cut_head);
  }
  std::reverse(collected.begin(), collected.end());
  return collected;
}

CommandResult get_logs(std::optional<uint32_t> lines) {
  uint32_t count = std::min(lines.value_or(100), kMaxLogLines);
  std::vector<std::string> all = read_log_tail(log_path("gateway.log"), count);
  auto err = read_log_tail(log_path("gateway.err.log"), count);
  all.insert(all.end(), std::make_move_iterator(err.begin()), std::make_move_iterator(err.end()));
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() > count) all.erase(all.begin(), all.end() - count);
  Value out = Value::array();
  for (auto& l : all) out.push_back(std::move(l));
  return out;
}

CommandResult clear_service_logs() {
  log().info("[服务] 清理所有服务日志文件...");
  int cleared = 0;
  for (const char* name : {"gateway.log", "gateway.err.log"}) {
    std::string path = log_path(name);
    // Only a regular file is emptied. Anything else (a FIFO nobody reads, a device) is left
    // alone and answered at once: opening it could block for good or act on the device.
    auto not_regular = [&] { log().warn("[服务] 无法清空日志文件 {}: 不是普通文件", path); };
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // missing: skipped, not created
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      not_regular();
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENXIO) {  // replaced meanwhile by a FIFO without a reader, or a socket
        not_regular();
      } else {
        log().info("[服务] 无法清空日志文件 {}: {}", path, os_error_text(errno));
      }
      continue;
    }
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      not_regular();
      continue;
    } else if (::ftruncate(fd, 0) != 0) {
      err = errno;
    }
    ::close(fd);
    if (err != 0) {
      log().info("[服务] 无法清空日志文件 {}: {}", path, os_error_text(err));
      continue;
    }
    ++cleared;
  }
  return Value(fmt::format("已清空 {} 个日志文件", cleared));
}

}  // namespace vh::service
