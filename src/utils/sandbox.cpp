#include "utils/sandbox.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

namespace vh::sandbox {

std::optional<std::string> home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return lossy_utf8(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  struct passwd pw;
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0')
    return lossy_utf8(result->pw_dir);
  return std::nullopt;
}

std::string get_veltrane_dir() {
  auto home = home_dir();
  return home ? *home + "/.veltrane" : std::string("~/.veltrane");
}

std::string get_env_file_path() { return get_veltrane_dir() + "/env"; }
std::string get_config_file_path() { return get_veltrane_dir() + "/veltrane.json"; }
std::string get_gateway_token_path() { return get_veltrane_dir() + "/gateway-token"; }
std::string get_install_lock_path() { return get_veltrane_dir() + "/.install.lock"; }

Result<void> ensure_veltrane_dir() {
  std::string dir = get_veltrane_dir();
  if (path_exists(dir)) return ok();
  return create_dir_all(dir, 0700);
}

void remove_stale_temp_files() {
  std::string dir = get_veltrane_dir();
  for (const char* base : {"veltrane.json", "env", "gateway-token"}) (void)vh::remove_stale_temp_files(dir, base);
}

std::string get_sandbox_dir() {
  std::string dir = get_veltrane_dir() + "/sandbox";
  if (!path_exists(dir)) {
    (void)ensure_veltrane_dir();  // private before anything is put in it
    (void)create_dir_all(dir, 0777);
  }
  return dir;
}

std::string get_sandbox_node_dir() { return get_sandbox_dir() + "/node"; }
std::string get_sandbox_node_path() { return get_sandbox_node_dir() + "/bin/node"; }
std::string get_sandbox_npm_path() { return get_sandbox_node_dir() + "/bin/npm"; }
std::string get_sandbox_npm_cache_dir() { return get_sandbox_dir() + "/.npm-cache"; }
std::string get_sandbox_app_dir() { return get_sandbox_dir() + "/veltrane-app"; }
std::string get_sandbox_veltrane_path() { return get_sandbox_app_dir() + "/node_modules/.bin/veltrane"; }

bool is_sandbox_node_installed() {
  return path_exists(get_sandbox_node_path()) && path_exists(get_sandbox_npm_path());
}

bool is_sandbox_veltrane_installed() { return path_exists(get_sandbox_veltrane_path()); }

std::string path_to_string(const std::string& path) { return lossy_utf8(path); }

const char* get_platform() { return "linux"; }

namespace {

spdlog::logger& log() { return logger("veltrane_helper::utils::sandbox"); }

// The development folder of the window shell, searched from the working directory.
constexpr const char* DEV_FOLDER = "src-host";

// Whether another user could have put the file at `path` there, or could swap it: a directory
// on its way (as written and once links are resolved) that is writable by others without
// being sticky, or an entry that belongs neither to us nor to root.
bool writable_by_others(const std::string& path) {
  namespace fs = std::filesystem;
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  auto unsafe = [&](const fs::path& p, bool follow) {
    struct stat st;
    if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return true;
    if (st.st_uid != me && st.st_uid != 0) return true;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX)) return false;
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != my_group);
  };
  auto chain_unsafe = [&](const fs::path& file, bool follow) {
    for (fs::path p = file;; p = p.parent_path()) {
      if (unsafe(p, follow)) return true;
      if (p == p.parent_path() || !p.has_relative_path()) return false;
    }
  };
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return true;
  fs::path real = fs::canonical(absolute, ec);
  if (ec) return true;
  return chain_unsafe(absolute.lexically_normal(), false) || chain_unsafe(real, true);
}

// Logs and answers whether the existing candidate may be used.
bool trusted_candidate(const std::string& path) {
  if (!writable_by_others(path)) return true;
  log().warn("[资源解析] ! 跳过其他用户可写入的位置: {}", path);
  return false;
}

}  // namespace

std::optional<std::string> resolve_resource_path(const ResourceResolver& resolve,
                                                 const std::string& name) {
  return resolve_resource_path(resolve, name, kDevResourceFallback);
}

std::optional<std::string> resolve_resource_path(const ResourceResolver& resolve,
                                                 const std::string& name, bool search_working_dir) {
  for (const std::string& candidate :
       {"resources/" + name, "resources/plugins/" + name, name}) {
    log().info("[资源解析] 尝试解析 Shell 资源路径: {} (BaseDirectory::Resource)", candidate);
    auto resolved = resolve(candidate);
    if (!resolved) continue;
    if (path_exists(*resolved)) {
      if (!trusted_candidate(*resolved)) continue;
      log().info("[资源解析] ✓ 成功解析并找到资源文件: {}", *resolved);
      return *resolved;
    }
    log().warn("[资源解析] ! 路径解析成功但文件物理上不存在: {}", *resolved);
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  // Development runs start from the source tree; a packaged build never looks here.
  if (search_working_dir) {
    fs::path parent = cwd.has_relative_path() ? cwd.parent_path() : cwd;
    const fs::path candidates[] = {
        cwd / "resources" / name,
        cwd / "resources/plugins" / name,
        cwd / DEV_FOLDER / "resources" / name,
        cwd / DEV_FOLDER / "resources/plugins" / name,
        parent / DEV_FOLDER / "resources" / name,
    };
    for (const auto& candidate : candidates) {
      std::string text = path_to_string(candidate.string());
      log().info("[资源解析] 尝试 CWD 备选路径: {}", text);
      if (path_exists(candidate.string()) && trusted_candidate(candidate.string())) {
        log().info("[资源解析] ✓ 找到物理路径 (Dev Fallback): {}", text);
        return candidate.string();
      }
    }
  }
  log().error("[资源解析] ✗ 所有尝试均未能找到文件: {} (当前工作目录: {})", name,
              path_to_string(cwd.string()));
  return std::nullopt;
}

namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  if (text && *text) return text;
  int err = archive_errno(a);
  return err ? os_error_text(err) : std::string("unknown archive error");
}

// The entry's path without its first component, split into components. Empty and "." parts
// after the first are dropped; ".." and absolute paths are refused.
Result<std::vector<std::string>> inner_components(const std::string& path) {
  if (!path.empty() && path[0] == '/') return fail(fmt::format("拒绝解压使用绝对路径的条目: {}", path));
  std::vector<std::string> parts;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part == "..") return fail(fmt::format("拒绝解压含有 .. 的条目: {}", path));
    if (part.empty() || (part == "." && !first)) continue;
    if (first) {
      first = false;  // the archive's top directory (a leading "." counts)
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Makes sure dest/parts[0..count) are directories, creating the missing ones. Never goes
// through a symbolic link, so nothing is written outside the destination.
Result<void> ensure_dirs_inside(const std::string& dest, const std::vector<std::string>& parts,
                                size_t count) {
  std::string path = dest;
  for (size_t i = 0; i < count; ++i) {
    path += (path.empty() ? "" : "/") + parts[i];  // an empty destination is the working directory
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return fail(fmt::format("拒绝通过符号链接写入: {}", path));
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return ok();
}

// The process's umask, read without changing it (umask(2) can only be read by setting it,
// which would race with the other threads creating files).
mode_t current_umask() {
  if (auto status = read_file("/proc/self/status")) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      unsigned long value = std::strtoul(status->c_str() + at + 7, nullptr, 8);
      return static_cast<mode_t>(value & 0777);
    }
  }
  return 022;
}

std::string too_large_text(uint64_t limit, const std::string& target) {
  return fmt::format("解压内容超过上限（{} 字节），已停止解压: {}", limit, target);
}

// Writes one regular file. `total` counts the bytes of all files so far, each file by its
// length (holes of a sparse entry included).
Result<void> write_regular_file(struct archive* reader, struct archive* writer,
                                struct archive_entry* entry, const std::string& target,
                                mode_t umask_bits, uint64_t& total, uint64_t limit) {
  auto error = [&](const std::string& e) {
    return fail(fmt::format("解压文件失败 {}: {}", target, e));
  };
  uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                          ? static_cast<uint64_t>(archive_entry_size(entry))
                          : 0;
  if (declared > limit - total) return fail(too_large_text(limit, target));
  archive_entry_set_pathname(entry, target.c_str());
  // Only the permission bits, less the umask: setuid, setgid and sticky bits are dropped and
  // an entry marked 0777 is not left writable by everyone.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777 & ~umask_bits);
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return error(archive_error(writer));
  const void* buf;
  size_t size;
  la_int64_t offset;
  uint64_t length = declared;
  for (;;) {
    int r = archive_read_data_block(reader, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return error(archive_error(reader));
    uint64_t end = static_cast<uint64_t>(offset < 0 ? 0 : offset) + size;
    if (end > length) length = end;
    if (length > limit - total) {
      (void)archive_write_finish_entry(writer);
      (void)::unlink(target.c_str());  // our own partial file, inside the destination
      return fail(too_large_text(limit, target));
    }
    if (archive_write_data_block(writer, buf, size, offset) < ARCHIVE_WARN)
      return error(archive_error(writer));
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return error(archive_error(writer));
  total += length;
  return ok();
}

}  // namespace

Result<void> extract_tar_gz(std::FILE* file, const std::string& dest, uint64_t max_total_bytes) {
  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  // The destination comes first: opening already reads the archive's first bytes, and data
  // that is not an archive must fail the way a bad first entry does, after the directory exists.
  if (!path_exists(dest))
    if (auto made = create_dir_all(dest, 0777); !made) return fail(made.error());

  if (archive_read_open_FILE(reader.get(), file) != ARCHIVE_OK)
    return fail(archive_error(reader.get()));

  std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_disk_new());
  // No ARCHIVE_EXTRACT_SECURE_SYMLINKS or ARCHIVE_EXTRACT_UNLINK: with them libarchive checks
  // every component of the absolute target, the destination's own ancestors included, and
  // replaces a symbolic link it meets there (a linked ~/.veltrane) with an empty directory.
  // Links inside the destination are refused by ensure_dirs_inside instead, and a link at the
  // target itself is removed below, so a file is never written through a link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);

  const mode_t umask_bits = current_umask();
  uint64_t total = 0;
  bool checked_gzip = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(reader.get()));
    // Without gzip data the reader would fall back to a plain tar; this is not what we ship.
    if (!checked_gzip) {
      if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("invalid gzip header");
      checked_gzip = true;
    }

    const char* raw = archive_entry_pathname(entry);
    auto parts = inner_components(raw ? raw : "");
    if (!parts) return fail(parts.error());
    if (parts->empty()) continue;
    std::string target = dest;
    if (!target.empty() && target.back() != '/') target += '/';  // "" stays relative, never "/"
    for (size_t i = 0; i < parts->size(); ++i) target += (i ? "/" : "") + (*parts)[i];

    // The parent directory is made for every entry, also for the types skipped below.
    if (auto dirs = ensure_dirs_inside(dest, *parts, parts->size() - 1); !dirs)
      return fail(dirs.error());

    if (archive_entry_hardlink(entry)) continue;
    mode_t type = archive_entry_filetype(entry);
    const char* link = archive_entry_symlink(entry);
    bool handled = type == AE_IFREG || type == AE_IFDIR || (type == AE_IFLNK && link && *link);
    if (!handled) continue;

    if (type == AE_IFREG) {
      struct stat st;
      if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(target.c_str());
      if (auto w = write_regular_file(reader.get(), writer.get(), entry, target, umask_bits, total,
                                      max_total_bytes);
          !w)
        return fail(w.error());
    } else if (type == AE_IFDIR) {
      // A file in the directory's place: mkdir's own answer.
      struct stat st;
      if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(os_error_text(EEXIST));
      if (auto d = ensure_dirs_inside(dest, *parts, parts->size()); !d) {
        // An existing link in the directory's place is as unsafe as one on the way.
        return fail(d.error());
      }
    } else {
      struct stat st;
      if (::lstat(target.c_str(), &st) == 0) (void)::unlink(target.c_str());
      if (::symlink(link, target.c_str()) != 0)
        return fail(fmt::format("创建符号链接失败: {} -> {}: {}", target, link, os_error_text(errno)));
    }
  }
  return ok();
}

void set_sandbox_node_permissions() {
  std::string node_dir = get_sandbox_node_dir();
  char* real_dir = ::realpath(node_dir.c_str(), nullptr);
  std::string root = real_dir ? real_dir : "";
  std::free(real_dir);
  for (const char* tool : {"node", "npm", "npx"}) {
    std::string path = node_dir + "/bin/" + tool;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    // npm and npx are links into lib/ in a release archive; a crafted one may point anywhere.
    char* real = ::realpath(path.c_str(), nullptr);
    std::string resolved = real ? real : "";
    std::free(real);
    std::string refused;
    if (resolved.empty() || root.empty() || !resolved.starts_with(root + "/"))
      refused = "链接指向 node 目录之外";
    else if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      refused = "不是普通文件";
    if (!refused.empty()) {
      log().warn("[沙箱] 无法设置权限 {}: {}", path, refused);
      continue;
    }
    // The resolved path has no link left; AT_SYMLINK_NOFOLLOW keeps it so if one appears now.
    int rc = ::fchmodat(AT_FDCWD, resolved.c_str(), 0755, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))  // no /proc: checked above
      rc = ::chmod(resolved.c_str(), 0755);
    if (rc != 0)
      log().warn("[沙箱] 无法设置权限 {}: {}", path, os_error_text(errno));
    else
      log().info("[沙箱] ✓ 已设置执行权限: {}", path);
  }
}

}  // namespace vh::sandbox
