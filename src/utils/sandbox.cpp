#include "utils/sandbox.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "commands/app_handle.h"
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

std::string get_sandbox_dir() {
  std::string dir = get_veltrane_dir() + "/sandbox";
  if (!path_exists(dir)) (void)create_dir_all(dir, 0777);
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

}  // namespace

std::optional<std::string> resolve_resource_path(AppHandle& app, const std::string& name) {
  for (const std::string& candidate :
       {"resources/" + name, "resources/plugins/" + name, name}) {
    log().info("[资源解析] 尝试解析 Shell 资源路径: {} (BaseDirectory::Resource)", candidate);
    auto resolved = app.resolve_resource(candidate);
    if (!resolved) continue;
    if (path_exists(*resolved)) {
      log().info("[资源解析] ✓ 成功解析并找到资源文件: {}", *resolved);
      return *resolved;
    }
    log().warn("[资源解析] ! 路径解析成功但文件物理上不存在: {}", *resolved);
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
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
    if (path_exists(candidate.string())) {
      log().info("[资源解析] ✓ 找到物理路径 (Dev Fallback): {}", text);
      return candidate.string();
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

Result<void> write_regular_file(struct archive* reader, struct archive* writer,
                                struct archive_entry* entry, const std::string& target) {
  auto error = [&](const std::string& e) {
    return fail(fmt::format("解压文件失败 {}: {}", target, e));
  };
  archive_entry_set_pathname(entry, target.c_str());
  // Only the permission bits: setuid, setgid and sticky bits are dropped.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return error(archive_error(writer));
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(reader, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return error(archive_error(reader));
    if (archive_write_data_block(writer, buf, size, offset) < ARCHIVE_WARN)
      return error(archive_error(writer));
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return error(archive_error(writer));
  return ok();
}

}  // namespace

Result<void> extract_tar_gz(std::FILE* file, const std::string& dest) {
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
      if (auto w = write_regular_file(reader.get(), writer.get(), entry, target); !w)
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
  for (const char* tool : {"node", "npm", "npx"}) {
    std::string path = node_dir + "/bin/" + tool;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (::chmod(path.c_str(), 0755) != 0)
      log().warn("[沙箱] 无法设置权限 {}: {}", path, os_error_text(errno));
    else
      log().info("[沙箱] ✓ 已设置执行权限: {}", path);
  }
}

}  // namespace vh::sandbox
