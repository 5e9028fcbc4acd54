/*
 * Finds, fetches, verifies and installs updates of the running program. check reads the manifest
 * from the configured endpoints and picks the entry for this package kind. download writes that
 * entry's file to a temporary file, verifies its minisign signature and the version named in its
 * trusted comment, and returns it as a VerifiedPackage. install replaces the AppImage by rename or
 * hands a .deb or .rpm to pkexec. All of them share the executable path recorded at startup and
 * the registry of unfinished files; record_executable_path must run before package detection.
 */
#include "update/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "update/minisign.h"

namespace vh::update {
namespace fs = std::filesystem;
namespace {

// Stays empty until record_executable_path fills it; executable_path returns a copy.
std::string& recorded_exe() {
  static std::string path;
  return path;
}

std::string os_text(int err) { return os_error_text(err); }

spdlog::logger& log() { return logger("veltrane_helper::update"); }

// Temporary files and private directories of downloads not yet installed or dropped: removed
// when the program ends before they are.
struct Unfinished {
  // Guards both sets, which download, VerifiedPackage and remove_unfinished_downloads change from
  // different threads.
  std::mutex mutex;
  std::set<std::string> files, dirs;
};

Unfinished& unfinished() {
  static auto* u = new Unfinished;  // outlives detached workers
  return *u;
}

// Empty arguments are skipped, so a caller can drop just the file or just the directory.
void forget_unfinished(const std::string& file, const std::string& dir) {
  auto& u = unfinished();
  std::lock_guard lock(u.mutex);
  if (!file.empty()) u.files.erase(file);
  if (!dir.empty()) u.dirs.erase(dir);
}

// The name of the temporary file a download for the AppImage `name` starts as (mkstemp's
// template: six characters follow).
std::string temp_prefix_for(const std::string& name) { return "." + name + ".update-"; }

// Accepts the prefix followed by exactly six letters or digits: for "app.AppImage",
// ".app.AppImage.update-a1B2c3" matches and ".app.AppImage.update-a1B2c" does not.
bool temp_name_of(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + 6 || !entry.starts_with(prefix)) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// weakly_canonical resolves symbolic links, so a link to the AppImage yields the real file and its
// directory. On any error the given path is used unchanged.
fs::path canonical_or_given(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path) : p;
}

// Returns false when the n characters starting at `at` run past the end, so callers can probe
// positions without their own bounds check.
bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The white space of the C locale: blank, tab, line feed, vertical tab, form feed, return.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Makes a single read, so the result can be shorter than n, and callers compare its size or
// content. errno is saved before close can change it.
Result<std::string> read_prefix(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_text(errno));
  std::string buf(n, '\0');
  ssize_t got = ::read(fd, buf.data(), n);
  int e = errno;
  ::close(fd);
  if (got < 0) return fail(os_text(e));
  buf.resize(static_cast<size_t>(got));
  return buf;
}

// Runs `pkexec TOOL ARGS... FILE`: an argument list, never a shell line.
Result<void> run_privileged(const std::string& tool, const std::string& flag,
                            const std::string& file) {
  ProcessOptions o;
  o.program = "pkexec";
  o.args = {tool, flag, file};
  auto r = run_capture(o);
  std::string line = fmt::format("pkexec {} {}", tool, flag);
  if (!r) return fail(fmt::format("无法启动 {}：{}", line, r.error()));
  if (r->status.success()) return ok();
  // pkexec's exit codes 126 and 127 are reported as missing authorization rather than as a tool
  // failure.
  if (r->status.code && (*r->status.code == 126 || *r->status.code == 127))
    return fail("未获得管理员授权，安装已取消");
  // Uses stderr, or stdout when stderr is empty, without trailing line ends, to name the cause
  // after the exit code or signal.
  std::string err = r->err.empty() ? r->out : r->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  return fail(fmt::format("{} 以{} {} 结束{}{}", line,
                          r->status.code ? "退出码" : "信号",
                          r->status.code ? *r->status.code : r->status.signal.value_or(0),
                          err.empty() ? "" : "：", err));
}

// An AppImage of type 2 is an ELF executable carrying 'A', 'I', 2 in bytes 8 to 10.
bool is_appimage(const std::string& path) {
  // A failed read, or fewer than 11 bytes, means the file is not an AppImage.
  auto head = read_prefix(path, 11);
  return head && head->size() == 11 && head->starts_with("\x7f" "ELF") &&
         head->compare(8, 3, std::string_view("AI\x02", 3)) == 0;
}

Result<void> install_appimage(const Settings& s, VerifiedPackage& package) {
  // A signed package of another kind (a .deb offered under this entry) would never start.
  if (!is_appimage(package.path()))
    return fail("下载的更新包不是 AppImage 程序，已拒绝（当前安装的 AppImage 保持不变）");
  // The resolved path is used, so the rename replaces the real file rather than a symbolic link to
  // it.
  fs::path target = canonical_or_given(s.appimage_path);
  struct stat st {};
  mode_t mode = 0755;
  // Keeps the installed file's permission bits, so 0750 stays 0750; 0755 is used when the file
  // cannot be stat'ed.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Executable only now that the signature held.
  if (::chmod(package.path().c_str(), mode) != 0)
    return fail(fmt::format("无法设置文件权限：{}", os_text(errno)));
  // download placed the file in the target's own directory, so this rename replaces the target
  // atomically within one filesystem.
  if (::rename(package.path().c_str(), target.c_str()) != 0)
    return fail(fmt::format("无法替换 {}：{}", target.string(), os_text(errno)));
  package.release();
  // The rename is durable once the directory is on disk.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace

// Finds the first "version:" that starts the comment or follows white space and is directly
// followed by a non-blank value, which runs to the next white space. "timestamp:1 file:app
// version:1.2.3" gives "1.2.3"; the match inside "subversion:2" is skipped; "version: 1.2" yields
// nothing.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view key = "version:";
  for (size_t at = comment.find(key); at != std::string_view::npos;
       at = comment.find(key, at + 1)) {
    size_t start = at + key.size();
    if ((at > 0 && !blank(comment[at - 1])) || start == comment.size() || blank(comment[start]))
      continue;
    size_t end = start;
    while (end < comment.size() && !blank(comment[end])) ++end;
    return std::string(comment.substr(start, end - start));
  }
  return std::nullopt;
}

// Checks shape only, each field being its count of digits. A date, then 'T', 't' or a space, then
// a time, then an optional fraction of at least one digit, and finally Z or ±hh:mm ending the
// string; an offset written "+0800" fails.
bool is_rfc3339_date(std::string_view s) {
  auto is = [&](size_t i, std::string_view any) {
    return i < s.size() && any.find(s[i]) != std::string_view::npos;
  };
  // 2026-12-01T08:00:00
  if (!(digits(s, 0, 4) && is(4, "-") && digits(s, 5, 2) && is(7, "-") && digits(s, 8, 2) &&
        is(10, "Tt ") && digits(s, 11, 2) && is(13, ":") && digits(s, 14, 2) && is(16, ":") &&
        digits(s, 17, 2)))
    return false;
  size_t at = 19;
  // .123456789…
  if (is(at, ".")) {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  // Z or ±hh:mm, and nothing after it.
  if (is(at, "Zz")) return at + 1 == s.size();
  return is(at, "+-") && digits(s, at + 1, 2) && is(at + 3, ":") && digits(s, at + 4, 2) &&
         at + 6 == s.size();
}

// Unknown has no name, which makes platform_keys try every variant.
std::optional<std::string> kind_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::AppImage: return "appimage";
    case PackageKind::Deb: return "deb";
    case PackageKind::Rpm: return "rpm";
    case PackageKind::Unknown: break;
  }
  return std::nullopt;
}

// Both paths are resolved and the directory gets a trailing '/', so "/tmp/.mount_ab/x" does not
// count as lying under "/tmp/.mount_a". The unresolved APPDIR value is what gets returned.
std::optional<std::string> appdir_of(const std::string& executable) {
  auto appdir = get_env("APPDIR");
  if (!appdir || appdir->empty() || executable.empty()) return std::nullopt;
  std::string dir = canonical_or_given(*appdir).string();
  if (!dir.ends_with('/')) dir += '/';
  if (!canonical_or_given(executable).string().starts_with(dir)) return std::nullopt;
  return *appdir;
}

// APPIMAGE is believed only when the executable lies inside APPDIR, so a program that merely
// inherited both variables is not taken for the AppImage.
std::optional<std::string> appimage_of(const std::string& executable) {
  auto image = get_env("APPIMAGE");
  if (!image || image->empty() || !appdir_of(executable)) return std::nullopt;
  return *image;
}

std::optional<std::string> this_appimage() { return appimage_of(executable_path()); }

std::string relaunch_path_of(const std::string& executable) {
  return appimage_of(executable).value_or(executable);
}

const std::vector<std::string>& system_rpm_db_dirs() {
  static const std::vector<std::string> dirs{"/var/lib/rpm", "/usr/lib/sysimage/rpm"};
  return dirs;
}

// Tries the AppImage first, then ownership by dpkg, then ownership by rpm, and the first match
// wins. A query counts only when the tool starts and exits successfully, so a missing tool means
// "not owned". LC_ALL=C fixes the tools' locale.
PackageKind detect_package_kind(const std::string& executable,
                                const std::vector<std::string>& rpm_db_dirs) {
  if (appimage_of(executable)) return PackageKind::AppImage;
  if (executable.empty()) return PackageKind::Unknown;
  auto owned = [&](const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = {{"LC_ALL", "C"}};
    auto r = run_capture(o);
    return r && r->status.success();
  };
  if (owned("dpkg-query", {"-S", executable})) return PackageKind::Deb;
  // The database files of rpm's sqlite, Berkeley DB and ndb back ends. An empty directory is
  // what a Debian system with rpm installed has.
  auto rpm_db = [&] {
    for (const auto& dir : rpm_db_dirs)
      for (const char* file : {"rpmdb.sqlite", "Packages", "Packages.db"}) {
        struct stat st {};
        if (::stat((dir + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
      }
    return false;
  };
  // rpm is asked only when one of the database files exists as a regular file in one of the given
  // directories.
  if (rpm_db() && owned("rpm", {"-qf", "--quiet", executable})) return PackageKind::Rpm;
  return PackageKind::Unknown;
}

// The first call's result is kept for the whole process. If this runs before
// record_executable_path, the empty path makes Unknown the cached answer.
PackageKind this_package_kind() {
  static std::once_flag once;
  static PackageKind kind = PackageKind::Unknown;
  std::call_once(once, [] { kind = detect_package_kind(executable_path()); });
  return kind;
}

// Order is preference, because check takes the first key present. Deb on "x86_64" gives
// "linux-x86_64-deb" then "linux-x86_64"; Unknown gives the bare key, then the appimage, deb and
// rpm keys.
std::vector<std::string> platform_keys(PackageKind kind, const std::string& arch) {
  std::string base = "linux-" + arch;
  if (auto name = kind_name(kind)) return {base + "-" + *name, base};
  return {base, base + "-appimage", base + "-deb", base + "-rpm"};
}

// Requires a string "version" that parses as SemVer and an object "platforms". "notes" is
// optional, and a "pub_date" that is not RFC 3339 is dropped. A platform entry without a string
// "url" and "signature" is skipped rather than failing the manifest.
Result<Manifest> parse_manifest(const std::string& body) {
  using nlohmann::json;
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return fail(fmt::format("更新清单不是有效的 JSON（{}）", e.what()));
  }
  if (!j.is_object()) return fail("更新清单格式无效：顶层不是对象");
  Manifest m;
  if (!j.contains("version") || !j["version"].is_string())
    return fail("更新清单缺少版本号（version）");
  m.version_text = j["version"].get<std::string>();
  auto v = parse_semver(m.version_text);
  if (!v) return fail(fmt::format("更新清单的版本号无效：{}", m.version_text));
  m.version = *v;
  if (j.contains("notes") && j["notes"].is_string()) m.notes = j["notes"].get<std::string>();
  if (j.contains("pub_date") && j["pub_date"].is_string()) {
    std::string d = j["pub_date"].get<std::string>();
    if (is_rfc3339_date(d)) m.pub_date = d;
  }
  if (!j.contains("platforms") || !j["platforms"].is_object())
    return fail("更新清单缺少平台列表（platforms）");
  for (const auto& [key, entry] : j["platforms"].items()) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
        !entry.contains("signature") || !entry["signature"].is_string())
      continue;
    m.platforms[key] = {entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
  }
  return m;
}

// Endpoints are tried in order, and only a failed fetch moves on to the next. The first manifest
// fetched decides the outcome: an offer, an empty optional when it is not newer than the current
// version, or a failure. If every fetch fails, the last fetch error is returned.
Result<std::optional<Offer>> check(const Settings& s) {
  if (s.endpoints.empty()) return fail("没有配置更新地址");
  auto current = parse_semver(s.current_version);
  if (!current) return fail(fmt::format("当前版本号无效：{}", s.current_version));
  HttpOptions http = s.http;
  // Manifest fetches get a 30-second total limit when the settings leave the total unlimited.
  if (http.total_timeout_s == 0) http.total_timeout_s = 30;
  std::string last_error;
  for (const auto& endpoint : s.endpoints) {
    auto body = fetch_text(endpoint, http, kManifestLimit);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto m = parse_manifest(*body);
    if (!m) return fail(m.error());
    if (!(*current < m->version)) return std::optional<Offer>();
    const PlatformEntry* entry = nullptr;
    std::string key;
    auto keys = platform_keys(s.kind, s.arch);
    for (const auto& k : keys) {
      if (auto it = m->platforms.find(k); it != m->platforms.end()) {
        entry = &it->second;
        key = k;
        break;
      }
    }
    // The error names the most specific key, such as "linux-x86_64-deb".
    if (!entry)
      return fail(fmt::format("更新清单中没有本平台（{}）的安装包", keys.front()));
    if (!is_https_url(entry->url))
      return fail(fmt::format("本平台安装包的地址不是 https，已拒绝：{}", entry->url));
    Offer offer;
    offer.version = m->version.to_string();
    offer.semver = m->version;
    offer.current_version = s.current_version;
    offer.date = m->pub_date;
    offer.body = m->notes;
    offer.platform = key;
    offer.entry = *entry;
    // Offering what cannot be installed would be pretending: say how to get it instead.
    if (s.kind == PackageKind::Unknown) return fail(cannot_update_text(offer));
    return std::optional<Offer>(std::move(offer));
  }
  return fail(last_error);
}

// Running the destructor first deletes the file and directory this object held. The source's
// fields are replaced with empty values and -1, so its own destructor then does nothing.
VerifiedPackage& VerifiedPackage::operator=(VerifiedPackage&& o) noexcept {
  if (this != &o) {
    this->~VerifiedPackage();
    path_ = std::exchange(o.path_, {});
    own_dir_ = std::exchange(o.own_dir_, {});
    lock_fd_ = std::exchange(o.lock_fd_, -1);
  }
  return *this;
}

// Gives up the file without deleting it. own_dir_ is kept, so the destructor still removes a
// private directory.
void VerifiedPackage::release() {
  forget_unfinished(path_, {});
  path_.clear();
  // The file is the installed program now: no descriptor of ours stays open on it.
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

// Unregisters first, then unlinks the file unless it was released, closes the descriptor and
// removes the private directory. The fields are cleared, so running the destructor a second time,
// as move assignment does, finds nothing left to do.
VerifiedPackage::~VerifiedPackage() {
  forget_unfinished(path_, own_dir_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  if (!own_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(own_dir_, ec);
  }
  path_.clear();
  own_dir_.clear();
}

std::string cannot_update_text(const Offer& offer) {
  return fmt::format(
      "这个副本不是通过安装包（AppImage、.deb 或 .rpm）安装的，无法自行更新。"
      "请下载新版本 {} 的安装包并手动安装：{}",
      offer.version, offer.entry.url);
}

// Every check that needs no file (package kind, https address, public key, signature syntax,
// current version) runs before a temporary file exists.
Result<VerifiedPackage> download(const Settings& s, const Offer& offer, const Progress& progress) {
  if (s.kind == PackageKind::Unknown) return fail(cannot_update_text(offer));
  if (!is_https_url(offer.entry.url))
    return fail(fmt::format("更新包的地址不是 https，已拒绝：{}", offer.entry.url));
  auto key = parse_public_key(s.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_signature(offer.entry.signature);
  if (!sig) return fail(sig.error());
  auto current = parse_semver(s.current_version);
  if (!current) return fail(fmt::format("当前版本号无效：{}", s.current_version));

  // The temporary file: beside the AppImage it will replace (so the rename is atomic), else
  // in a private directory under the temporary directory.
  std::string dir, own_dir, name;
  if (s.kind == PackageKind::AppImage) {
    if (s.appimage_path.empty()) return fail("无法确定 AppImage 文件的位置（APPIMAGE 未设置）");
    fs::path target = canonical_or_given(s.appimage_path);
    dir = target.parent_path().string();
    name = temp_prefix_for(target.filename().string()) + "XXXXXX";
  } else {
    // s.temp_dir wins, then TMPDIR, then /tmp; a set but empty TMPDIR also gives /tmp.
    std::string base = !s.temp_dir.empty() ? s.temp_dir : get_env("TMPDIR").value_or("/tmp");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/veltrane-helper-update-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      return fail(fmt::format("无法创建下载目录：{}", os_text(errno)));
    dir = own_dir = tmpl;
    // Registered at once, so remove_unfinished_downloads removes the directory even if the program
    // ends during the transfer.
    std::lock_guard lock(unfinished().mutex);
    unfinished().dirs.insert(own_dir);
    name = std::string("package-XXXXXX");
  }
  std::string path = dir + "/" + name;
  int fd = ::mkstemp(path.data());  // mode 0600: nothing executable before it is verified
  // On failure the private directory is unregistered and removed here, because no VerifiedPackage
  // owns it yet.
  if (fd < 0) {
    int e = errno;
    if (!own_dir.empty()) {
      forget_unfinished({}, own_dir);
      fs::remove_all(own_dir);
    }
    return fail(fmt::format("无法在 {} 中创建临时文件：{}", dir, os_text(e)));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Held while the file is ours (the transfer, then until it is installed or dropped): another
  // copy starting meanwhile leaves the file alone.
  ::flock(fd, LOCK_EX | LOCK_NB);
  {
    std::lock_guard lock(unfinished().mutex);
    unfinished().files.insert(path);
  }
  // Removes the file (and directory) on any failure, and closes the descriptor.
  VerifiedPackage package(path, own_dir, fd);

  HttpOptions http = s.http;
  auto got = download_to(offer.entry.url, fd, http, {progress.started, progress.chunk});
  // fsync makes the bytes about to be verified the ones on disk before they are installed.
  if (got && ::fsync(fd) != 0) got = fail(fmt::format("无法写入下载的更新包：{}", os_text(errno)));
  if (!got) return fail(got.error());
  if (progress.finished) progress.finished();

  // The signature is checked first. Then the version in the trusted comment must equal the
  // manifest's (== ignores build metadata) and be newer than the current one, so a validly signed
  // older package offered under a newer manifest version is refused.
  if (auto v = verify_file(path, *sig, *key); !v) return fail(v.error());
  auto version_text = trusted_comment_version(sig->trusted_comment);
  if (!version_text) return fail("更新包签名的可信注释中没有版本号，已拒绝");
  auto version = parse_semver(*version_text);
  if (!version || !(*version == offer.semver))
    return fail(fmt::format("更新包签名中的版本 {} 与更新清单公布的版本 {} 不一致，已拒绝",
                            *version_text, offer.version));
  if (!(*current < *version))
    return fail(fmt::format("更新包的版本 {} 不比当前版本 {} 新，已拒绝", *version_text,
                            s.current_version));
  return package;
}

// Takes the package by value. On return its destructor deletes a .deb or .rpm once the tool has
// run, while an installed AppImage was released at the rename.
Result<void> install(const Settings& s, const Offer& offer, VerifiedPackage package) {
  switch (s.kind) {
    case PackageKind::AppImage:
      return install_appimage(s, package);
    case PackageKind::Deb: {
      // The first 21 bytes must equal the fixed .deb header text before dpkg is run on the file.
      auto head = read_prefix(package.path(), 21);
      if (!head || *head != std::string_view("!<arch>\ndebian-binary"))
        return fail("下载的更新包不是 Debian 软件包（.deb），已拒绝");
      return run_privileged("dpkg", "-i", package.path());
    }
    case PackageKind::Rpm: {
      // The file is passed to rpm only when its first four bytes equal the fixed value checked
      // here.
      auto head = read_prefix(package.path(), 4);
      if (!head || *head != std::string_view("\xed\xab\xee\xdb", 4))
        return fail("下载的更新包不是 RPM 软件包（.rpm），已拒绝");
      return run_privileged("rpm", "-U", package.path());
    }
    case PackageKind::Unknown:
      break;
  }
  return fail(cannot_update_text(offer));
}

Result<void> download_and_install(const Settings& s, const Offer& offer,
                                  const Progress& progress) {
  // On a failed download, the temporary file is already gone by the time this returns.
  auto package = download(s, offer, progress);
  if (!package) return fail(package.error());
  return install(s, offer, std::move(*package));
}

// Runs under the registry lock, so it cannot interleave with a download registering or a package
// unregistering. Removal errors are ignored.
void remove_unfinished_downloads() {
  auto& u = unfinished();
  std::lock_guard lock(u.mutex);
  for (const auto& file : u.files) ::unlink(file.c_str());
  for (const auto& dir : u.dirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  u.files.clear();
  u.dirs.clear();
}

// Deletes temporary files that earlier runs left beside the AppImage and returns their paths;
// returns nothing when the directory cannot be opened.
std::vector<std::string> sweep_unfinished_downloads(const std::string& appimage,
                                                    std::chrono::seconds min_age) {
  std::vector<std::string> removed;
  fs::path target = canonical_or_given(appimage);
  std::string dir_path = target.parent_path().string();
  std::string prefix = temp_prefix_for(target.filename().string());
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return removed;
  int dfd = ::dirfd(dir);
  time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!temp_name_of(name, prefix)) continue;
    // O_NOFOLLOW: a link by that name is not ours; O_NONBLOCK: nor is a FIFO, never waited on.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {}, again {};
    // A file is removed only when it is a regular file of this user, at least min_age old, and not
    // locked by a running download (flock fails while another descriptor holds the lock). The name
    // must also still refer to the same inode after those checks, so a file swapped in meanwhile
    // is left alone.
    bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                now - st.st_mtime >= min_age.count() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(dfd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                again.st_dev == st.st_dev && again.st_ino == st.st_ino;
    if (ours && ::unlinkat(dfd, name.c_str(), 0) == 0) {
      removed.push_back(dir_path + "/" + name);
      log().info("[更新] 已删除上次中断的下载留下的文件：{}", removed.back());
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

// On failure the previous value, empty at first, is kept.
void record_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) recorded_exe() = exe.string();
}

std::string executable_path() { return recorded_exe(); }

}  // namespace vh::update
