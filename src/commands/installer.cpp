/*
 * Sets up the sandboxed runtime and runs its maintenance commands. install_all_components first
 * keeps out any other install, update or uninstall, both in this process and in other copies of
 * the program. It then runs a fixed chain: registry check, Node.js (kept or unpacked from a
 * bundled archive), Git (bundled MinGit on Windows), the agent package, configuration, shell
 * integration and three preset channel plugins, reporting each stage as an "install-progress"
 * event with a percentage. check_environment gathers the same facts in parallel into one record
 * whose "ready" needs every one of them, while update_veltrane and uninstall_veltrane take the
 * same two locks as the installation. Pauses go through sleep_for so tests can replace them.
 */
#include "commands/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "commands/installer_internal.h"
#include "commands/plugins.h"
#include "commands/service.h"
#include "core/file_lock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::installer {

// Every log line of this file goes to this one named logger, looked up on each call.
spdlog::logger& log() { return logger("veltrane_helper::commands::installer"); }

namespace {

// Function-local statics are built on first use; this mutex guards the test sleep hook below.
std::mutex& sleep_mutex() {
  static std::mutex m;
  return m;
}
// Empty unless a test installs a hook; an empty slot means a real sleep.
SleepFn& sleep_slot() {
  static SleepFn fn;
  return fn;
}

// One installation, update or uninstallation at a time: they remove and rewrite the same
// directories.
std::mutex& operation_mutex() {
  // Taken with try_to_lock by every entry point that changes the sandbox, so a second request
  // fails at once with kBusy rather than queueing.
  static std::mutex m;
  return m;
}
constexpr const char* kBusy = "已有安装、更新或卸载任务正在进行，请等待其完成后再试";
constexpr const char* kBusyElsewhere = "另一个窗口正在安装、更新或卸载 Veltrane，请等待其完成后再试";

// Kept for the whole operation after this process's guard: the lock file every copy of the
// program takes (a double click starts two). The second to come answers at once rather than
// wait behind a long run.
Result<FileLock> keep_other_copies_out() {
  // A zero timeout makes this a single attempt: if another copy holds the lock, the error is
  // flagged busy and the caller gets kBusyElsewhere at once; any other locking failure is reported
  // with its own text.
  auto across = lock_file(sandbox::get_install_lock_path(), std::chrono::milliseconds{0});
  if (across) return std::move(*across);
  if (across.error().busy) return fail(kBusyElsewhere);
  return fail(fmt::format("锁定安装任务失败: {}", across.error().text));
}

}  // namespace

// Passing an empty function restores real sleeping.
void set_sleep_for_tests(SleepFn sleep) {
  std::lock_guard lock(sleep_mutex());
  sleep_slot() = std::move(sleep);
}

void sleep_for(std::chrono::milliseconds duration) {
  // The hook is copied under the lock and called outside it, so a slow hook never blocks
  // set_sleep_for_tests or other sleepers.
  SleepFn fn;
  {
    std::lock_guard lock(sleep_mutex());
    fn = sleep_slot();
  }
  if (fn)
    fn(duration);
  else
    std::this_thread::sleep_for(duration);
}

// ---- records and events --------------------------------------------------------------------

Value install_result(const std::string& message) {
  // The shape every successful command returns: success true, the message, and a null error.
  Value v = Value::object();
  v["success"] = true;
  v["message"] = message;
  v["error"] = nullptr;
  return v;
}

void emit_install_progress(AppHandle& app, const std::string& step, unsigned progress,
                           const std::string& message, const std::optional<std::string>& error) {
  // A missing error becomes JSON null, so the front end always sees the same four keys.
  nlohmann::json payload = nlohmann::json::object();
  payload["step"] = step;
  payload["progress"] = progress;
  payload["message"] = message;
  payload["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  try {
    app.emit("install-progress", payload);
  } catch (...) {
    // No window to receive it: the installation goes on.
  }
}

void emit_install_log(AppHandle& app, const std::string& text) {
  // Log lines are best effort like progress events: a failed emit is swallowed so the installation
  // continues.
  try {
    app.emit("install-log", nlohmann::json(text));
  } catch (...) {
  }
}

bool is_node_version_supported(const std::optional<std::string>& version) {
  if (!version) return false;
  // Accepts Node.js 22.16 or later. For example, " v22.16.0\n" is trimmed, its leading 'v'
  // dropped, and split at dots into [22, 16, 0], which passes; "22.15.1" fails on the minor
  // number, "23" passes on the major alone, and a bare "22" fails because no minor number is
  // present.
  std::string_view v = trim_view(*version);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<uint32_t> numbers;
  size_t start = 0;
  // The <= bound lets the text after the last dot be read; when no dot is left, start jumps past
  // the end to stop the loop. An empty string yields one empty piece and so no numbers.
  while (start <= v.size()) {
    size_t dot = v.find('.', start);
    std::string_view piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    start = dot == std::string_view::npos ? v.size() + 1 : dot + 1;
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // A piece counts only if it is wholly digits after an optional '+'. Pieces that are not, such
    // as "0-rc", are skipped rather than read as zero, so "22.16.0-rc" still gives [22, 16].
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(n);
  }
  if (numbers.empty()) return false;
  if (numbers[0] > 22) return true;
  return numbers[0] == 22 && numbers.size() > 1 && numbers[1] >= 16;
}

Result<void> validate_registry(const std::string& registry) {
  auto refuse = [&] {
    return fail(fmt::format("npm 镜像地址无效: {}。请填写以 http:// 或 https:// 开头、不含空格和控制字符的地址",
                            vh::quoted(registry)));
  };
  std::string lower = to_lower_ascii(registry);
  size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0 || registry.size() == scheme || registry[scheme] == '/') return refuse();
  if (!is_valid_utf8(registry)) return refuse();
  // Bytes up to 0x20 (space and C0 controls) and DEL are refused before the multi-byte pass.
  for (unsigned char c : registry)
    if (c <= 0x20 || c == 0x7f) return refuse();
  // Non-ASCII white space and C1 controls: trimming each character alone shows them.
  for (size_t i = 0; i < registry.size();) {
    unsigned char c = static_cast<unsigned char>(registry[i]);
    // The lead byte gives the sequence length; the UTF-8 check above guarantees well-formed
    // sequences, and the min clamps the view at the end of the string.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string_view ch(registry.data() + i, std::min(len, registry.size() - i));
    if (len > 1 && trim_view(ch).empty()) return refuse();
    // C2 followed by 80–9F encodes U+0080–U+009F, the C1 control range.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) return refuse();
    i += len;
  }
  return ok();
}

// ---- one-click installation ----------------------------------------------------------------

namespace {

constexpr const char* kNodeArchive = "resources/node-linux-x64.tar.gz";
constexpr const char* kGitArchive = "resources/mingit-win-x64.zip";
// Where the Node.js archive is unpacked before it is moved to `<sandbox>/node`.
constexpr const char* kNodeStagingSuffix = ".unpacking";

// Removes a directory tree; errors are the caller's to ignore.
void remove_tree(const std::string& path) {
  // The error_code overload keeps remove_all from throwing; a tree that is only partly removed is
  // left as it is.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<void> extract_zip(const std::string& archive_path, const std::string& dest) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  struct archive* out = archive_write_disk_new();
  // Besides restoring times and permissions, entries whose path holds ".." or that would be
  // written through a symlink are refused by libarchive.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // Every return goes through finish so both the reader and the disk writer are freed on success
  // and on each failure path.
  auto finish = [&](Result<void> r) {
    archive_read_free(a);
    archive_write_free(out);
    return r;
  };
  if (archive_read_open_filename(a, archive_path.c_str(), 10240) != ARCHIVE_OK)
    return finish(fail(archive_error_string(a) ? archive_error_string(a) : "open failed"));
  struct archive_entry* entry;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    // Each entry path is prefixed with dest, so the archive's own layout is rebuilt inside the
    // destination.
    std::string target = dest + "/" + archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      return finish(fail(archive_error_string(out) ? archive_error_string(out) : "write failed"));
    const void* buf;
    size_t size;
    la_int64_t offset;
    // The data loop ends with ARCHIVE_EOF when an entry is fully copied; any other code there is a
    // read error.
    while ((rc = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
        return finish(fail(archive_error_string(out) ? archive_error_string(out) : "write failed"));
    if (rc != ARCHIVE_EOF)
      return finish(fail(archive_error_string(a) ? archive_error_string(a) : "read failed"));
    archive_write_finish_entry(out);
  }
  // The header loop likewise must end with ARCHIVE_EOF; a broken header stops the unpacking with
  // an error.
  if (rc != ARCHIVE_EOF)
    return finish(fail(archive_error_string(a) ? archive_error_string(a) : "read failed"));
  return finish(ok());
}

Result<void> unpack_node(AppHandle& app) {
  log().info("[一键安装] 从内嵌资源解压 Node.js: {}", kNodeArchive);
  emit_install_progress(app, "nodejs", 20, "正在解压 Node.js...");
  auto resolved = app.resolve_resource(kNodeArchive);
  if (!resolved) {
    emit_install_progress(app, "nodejs", 0, "资源未找到", resolved.error());
    return fail(fmt::format("未找到 Node 内置资源: {}", resolved.error()));
  }
  std::FILE* file = std::fopen(resolved->c_str(), "rb");
  if (!file) return fail(fmt::format("无法打开资源: {}", os_error_text(errno)));
  std::string node_dir = sandbox::get_sandbox_node_dir();
  // Unpacked beside its place and moved in whole: an archive that breaks off part-way, or a run
  // ended during the unpacking, must not leave a `node` whose bin/node and bin/npm are there
  // while the rest is missing, since the next run would take that for a ready runtime.
  std::string staging = node_dir + kNodeStagingSuffix;
  // Both the old runtime and any leftover staging tree are cleared before staging is created, so
  // the extraction starts from an empty directory.
  if (path_exists(node_dir)) remove_tree(node_dir);
  remove_tree(staging);  // left by a run that was ended while unpacking
  if (auto made = create_dir_all(staging); !made) {
    std::fclose(file);
    return fail(made.error());
  }
  auto extracted = sandbox::extract_tar_gz(file, staging);
  // The stream is closed whether extraction succeeded or not; on failure the half-filled staging
  // tree is removed and the old runtime is already gone.
  std::fclose(file);
  if (!extracted) {
    remove_tree(staging);
    return fail(fmt::format("Node 解压失败: {}", extracted.error()));
  }
  // A single rename makes the new runtime appear whole or not at all.
  int moved = ::rename(staging.c_str(), node_dir.c_str());
  if (moved != 0 && (errno == ENOTEMPTY || errno == EEXIST)) {
    // The old runtime could not be removed whole (files of another owner in it): it is set
    // aside, as unpacking over it used to leave them in place.
    std::string aside = node_dir + ".old";
    remove_tree(aside);
    // The retry happens only if the old directory was moved aside; otherwise moved keeps the first
    // failure.
    if (::rename(node_dir.c_str(), aside.c_str()) == 0) moved = ::rename(staging.c_str(), node_dir.c_str());
  }
  if (moved != 0) {
    // errno is saved before remove_tree, whose filesystem calls could overwrite it.
    int err = errno;
    remove_tree(staging);
    return fail(os_error_text(err));
  }
  sandbox::set_sandbox_node_permissions();
  emit_install_progress(app, "nodejs", 30, "Node.js 安装成功");
  return ok();
}

Result<void> node_step(AppHandle& app) {
  emit_install_progress(app, "nodejs", 10, "正在检查 Node.js 环境...");
  // An existing runtime is kept only if `node -v` runs and reports a supported version; a probe
  // that cannot run, or an old version, falls through to a fresh unpack that replaces it.
  if (sandbox::is_sandbox_node_installed()) {
    ProcessOptions probe;
    probe.program = sandbox::get_sandbox_node_path();
    probe.args = {"-v"};
    auto ran = run_capture(probe);
    if (!ran) {
      log().warn("[一键安装] 无法获取沙箱 Node 版本，将强制重新安装");
    } else {
      std::string version = lossy_utf8(ran->out);
      if (is_node_version_supported(version)) {
        sandbox::set_sandbox_node_permissions();
        emit_install_progress(app, "nodejs", 30, "Node.js 已就绪");
        return ok();
      }
      log().info("[一键安装] 沙箱 Node 版本过低 ({}), 准备更新 Node 环境...", trim(version));
    }
  }
  return unpack_node(app);
}

Result<void> git_step(AppHandle& app, const std::string& platform) {
  emit_install_progress(app, "git", 40, "正在检查 Git 环境...");
  // Only Windows without a usable git unpacks MinGit into <sandbox>/git; other platforms must
  // already have git, or the step fails with progress reset to 0.
  if (platform == "windows" && !shell::is_git_available()) {
    log().info("[一键安装] 从内嵌资源解压 MinGit");
    emit_install_progress(app, "git", 50, "正在解压 Git...");
    auto resolved = app.resolve_resource(kGitArchive);
    if (!resolved) {
      emit_install_progress(app, "git", 0, "资源未找到", resolved.error());
      return fail(fmt::format("未找到 Git 内置资源: {}", resolved.error()));
    }
    // The archive is opened only to confirm it is readable before the old git directory is
    // deleted; extract_zip reopens it by path.
    std::FILE* file = std::fopen(resolved->c_str(), "rb");
    if (!file) return fail(fmt::format("无法打开资源: {}", os_error_text(errno)));
    std::fclose(file);
    std::string git_dir = sandbox::get_sandbox_dir() + "/git";
    if (path_exists(git_dir)) remove_tree(git_dir);
    if (auto made = create_dir_all(git_dir); !made) return fail(made.error());
    if (auto extracted = extract_zip(*resolved, git_dir); !extracted)
      return fail(fmt::format("Git 解压失败: {}", extracted.error()));
    emit_install_progress(app, "git", 60, "Git 安装成功");
    return ok();
  }
  if (shell::is_git_available()) {
    emit_install_progress(app, "git", 60, "Git 已就绪");
    return ok();
  }
  emit_install_progress(app, "git", 0, "缺少 Git，请安装 XCode Command Line Tools 或通过包管理器安装 git",
                        std::string("git not found"));
  return fail("缺少 git，请先安装系统 git");
}

// The per-plugin texts. Each is a runtime format string: retry takes the attempt number and the
// error, failed and item take the error, succeeded takes the install output.
struct PresetPlugin {
  plugins::Plugin kind;
  const char* skip_log;
  const char* skip_outcome;
  const char* retry;
  const char* failed;
  const char* succeeded;
  const char* item;
};

constexpr PresetPlugin kPresets[] = {
    {plugins::Plugin::Qq, "[一键安装] QQ 插件已安装，跳过", "QQ 插件已安装，已跳过",
     "[一键安装] QQ 插件安装失败，3 秒后重试 ({}/2): {}", "[一键安装] QQ 插件安装失败: {}",
     "[一键安装] QQ 插件安装成功: {}", "QQ: {}"},
    {plugins::Plugin::Wecom, "[一键安装] 微信插件已安装，跳过", "微信插件已安装，已跳过",
     "[一键安装] 微信插件安装失败，3 秒后重试 ({}/2): {}", "[一键安装] 微信插件安装失败: {}",
     "[一键安装] 微信插件安装成功: {}", "企业微信: {}"},
    {plugins::Plugin::Ddingtalk, "[一键安装] 钉钉插件已安装，跳过", "钉钉插件已安装，已跳过",
     "[一键安装] 钉钉插件安装失败，3 秒后重试 ({}/2): {}", "[一键安装] 钉钉插件安装失败: {}",
     "[一键安装] 钉钉插件安装成功: {}", "钉钉: {}"},
};

Result<void> install_preset_plugins(AppHandle& app) {
  emit_install_progress(app, "plugins", 98, "正在安装预置通道插件...");
  log().info("[一键安装] 开始安装预置通道插件...");
  std::vector<std::string> failures;
  // Every preset is tried even after an earlier one fails, so one report covers all failures.
  for (size_t i = 0; i < std::size(kPresets); ++i) {
    const PresetPlugin& preset = kPresets[i];
    const plugins::PluginRow& row = plugins::plugin_row(preset.kind);
    Result<std::string> outcome;
    if (plugins::check_channel_plugin(row).installed) {
      log().info("{}", preset.skip_log);
      emit_install_log(app, preset.skip_log);
      outcome = std::string(preset.skip_outcome);
    } else {
      // Up to three attempts with a 3-second pause between them and none after the last; the retry
      // text's "/2" counts the two retries.
      for (int attempt = 1; attempt <= 3; ++attempt) {
        outcome = plugins::install_channel_plugin(app, row);
        if (outcome) break;
        if (attempt < 3) {
          std::string text = fmt::format(fmt::runtime(preset.retry), attempt, outcome.error());
          log().info("{}", text);
          emit_install_log(app, text);
          sleep_for(std::chrono::seconds(3));
        }
      }
    }
    if (outcome) {
      log().info("{}", fmt::format(fmt::runtime(preset.succeeded), *outcome));
    } else {
      log().error("{}", fmt::format(fmt::runtime(preset.failed), outcome.error()));
      failures.push_back(fmt::format(fmt::runtime(preset.item), outcome.error()));
    }
    // A 2-second pause separates consecutive plugins; none follows the last.
    if (i + 1 < std::size(kPresets)) sleep_for(std::chrono::seconds(2));
  }
  if (failures.empty()) return ok();
  std::string text = "预置插件安装失败，请重试。";
  // Failure items are appended after the lead sentence, each after the first preceded by a
  // full-width semicolon, e.g. two failures give the lead, then "QQ: e1", "；", "钉钉: e2".
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "；" : "") + failures[i];
  emit_install_log(app, "[一键安装] " + text);
  emit_install_progress(app, "plugins", 0, "预置插件安装失败，请重试", text);
  return fail(text);
}

Result<void> install_all(const std::optional<std::string>& registry_arg, AppHandle& app) {
  log().info("[一键安装] 开始沙箱环境初始化");
  std::string registry;
  // A missing or blank registry falls back to DEFAULT_NPM_REGISTRY; a non-blank one is used as
  // given, untrimmed, and must still pass validation.
  if (registry_arg && !trim_view(*registry_arg).empty()) {
    registry = *registry_arg;
  } else {
    registry = DEFAULT_NPM_REGISTRY;
    log().info("[一键安装] 未指定 registry，使用默认阿里镜像: {}", registry);
  }
  // Checked before anything is created or sent: the text reaches npm's command line and .npmrc.
  if (auto valid = validate_registry(registry); !valid) return valid;
  // The cross-process lock lives in `others` until this function returns, so it covers every step
  // below and is released after the last one.
  auto others = keep_other_copies_out();
  if (!others) return fail(others.error());
  (void)sandbox::get_sandbox_dir();
  std::string platform = sandbox::get_platform();

  if (auto r = node_step(app); !r) return r;
  if (auto r = git_step(app, platform); !r) return r;

  // The agent package is installed only when the sandbox does not already have it; a present one
  // is taken as ready without a version check.
  emit_install_progress(app, "veltrane", 70, "正在安装 Veltrane...");
  if (sandbox::is_sandbox_veltrane_installed()) {
    emit_install_progress(app, "veltrane", 90, "Veltrane 已就绪");
  } else if (auto r = install_agent_package(app, registry); !r) {
    return r;
  }

  emit_install_progress(app, "config", 95, "正在初始化配置...");
  if (auto r = init_veltrane_config_body(); !r) {
    emit_install_progress(app, "config", 0, "配置初始化失败", r.error());
    return r;
  }

  // Shell integration is best effort: its result is discarded so a failure there does not stop the
  // plugin step.
  emit_install_progress(app, "shell", 96, "正在配置终端命令行支持...");
  (void)setup_shell_integration_body();

  if (auto r = install_preset_plugins(app); !r) return r;

  emit_install_progress(app, "done", 100, "所有组件及预置插件已安装并就绪！");
  return ok();
}

}  // namespace

CommandResult install_all_components(const std::optional<std::string>& registry, AppHandle& app) {
  // The in-process mutex is taken before the file lock inside install_all, the same order used by
  // update and uninstall.
  std::unique_lock lock(operation_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(kBusy);
  if (auto r = install_all(registry, app); !r) return fail(r.error());
  return install_result("沙箱环境准备完毕");
}

CommandResult init_veltrane_config() {
  if (auto r = init_veltrane_config_body(); !r) return fail(r.error());
  return install_result("OK");
}

CommandResult setup_shell_integration() {
  // On success the body's value is returned as it is, not wrapped by install_result.
  auto r = setup_shell_integration_body();
  if (!r) return fail(r.error());
  return Value(*r);
}

// ---- environment check, update, uninstallation ---------------------------------------------

CommandResult check_environment() {
  log().info("[环境检查] 开始检查沙箱环境...");
  bool node_installed = sandbox::is_sandbox_node_installed();
  bool veltrane_installed = sandbox::is_sandbox_veltrane_installed();
  // The version probes are separate programs that log nothing: they run side by side, beside
  // the plugin checks, which share one `plugins list` run. The lines come out as those of the
  // probes and checks one after the other.
  auto version_of = [](std::string program) {
    return std::async(std::launch::async, [program = std::move(program)]() -> std::optional<std::string> {
      if (auto v = shell::get_command_version(program)) return trim(*v);
      return std::nullopt;
    });
  };
  std::future<std::optional<std::string>> node_probe, veltrane_probe;
  if (node_installed) node_probe = version_of(sandbox::get_sandbox_node_path());
  auto git_probe = std::async(std::launch::async, shell::is_git_available);
  if (veltrane_installed) veltrane_probe = version_of(sandbox::get_sandbox_veltrane_path());
  bool config_dir_exists = path_exists(sandbox::get_veltrane_dir());
  bool qq = false, wecom = false, ddingtalk = false;
  if (veltrane_installed) {
    // The plugin results come back in the order requested, so indexes 0–2 are QQ, Wecom and
    // Ddingtalk. Without the agent installed the checks are skipped and all three stay false.
    auto checked = plugins::check_channel_plugins({&plugins::plugin_row(plugins::Plugin::Qq),
                                                   &plugins::plugin_row(plugins::Plugin::Wecom),
                                                   &plugins::plugin_row(plugins::Plugin::Ddingtalk)});
    qq = checked[0].installed;
    wecom = checked[1].installed;
    ddingtalk = checked[2].installed;
  }
  // get() blocks until each probe finishes, so the record is built only after every thread is
  // done.
  std::optional<std::string> node_version = node_probe.valid() ? node_probe.get() : std::nullopt;
  bool node_version_ok = is_node_version_supported(node_version);
  bool git_installed = git_probe.get();
  std::optional<std::string> veltrane_version = veltrane_probe.valid() ? veltrane_probe.get() : std::nullopt;
  auto nullable = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); };
  Value v = Value::object();
  v["node_installed"] = node_installed;
  v["node_version"] = nullable(node_version);
  v["node_version_ok"] = node_version_ok;
  v["git_installed"] = git_installed;
  v["veltrane_installed"] = veltrane_installed;
  v["qq_plugin_installed"] = qq;
  v["wecom_plugin_installed"] = wecom;
  v["ddingtalk_plugin_installed"] = ddingtalk;
  v["veltrane_version"] = nullable(veltrane_version);
  v["config_dir_exists"] = config_dir_exists;
  // Ready needs the runtime, a supported version, git, the agent and all three plugins; the
  // version strings and config_dir_exists do not count.
  v["ready"] = node_installed && node_version_ok && git_installed && veltrane_installed && qq && wecom && ddingtalk;
  return v;
}

CommandResult update_veltrane(AppHandle&) {
  std::unique_lock lock(operation_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(kBusy);
  auto others = keep_other_copies_out();
  if (!others) return fail(others.error());
  log().info("[沙箱维护] 开始更新 Veltrane...");
  std::string npm = sandbox::get_sandbox_npm_path();
  std::string app_dir = sandbox::get_sandbox_app_dir();
  std::string cache = sandbox::get_sandbox_npm_cache_dir();
  // An update needs the sandbox npm; without it the user is sent back to the installation wizard.
  if (!path_exists(npm)) return fail("找不到沙箱 Node.js 环境，请先运行安装向导");
  ProcessOptions options;
  options.program = npm;
  // --no-userconfig keeps the user's own npm settings out, and the sandbox cache directory is used
  // instead of the default one.
  options.args = {"install", "veltrane@latest", "--no-userconfig", "--cache", cache};
  options.cwd = app_dir;
  options.env = {{"PATH", shell::get_extended_path()}};
  auto ran = run_capture(options);
  if (!ran) return fail(fmt::format("更新执行失败: {}", ran.error()));
  // A process that ran but exited unsuccessfully reports its standard error; a failure to start
  // reports the launcher's error.
  if (!ran->status.success()) return fail(fmt::format("更新失败: {}", lossy_utf8(ran->err)));
  return install_result("Veltrane 已更新至最新版本");
}

CommandResult uninstall_veltrane(bool fully) {
  std::unique_lock lock(operation_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return fail(kBusy);
  auto others = keep_other_copies_out();
  if (!others) return fail(others.error());
  log().info("[沙箱维护] 正在卸载 Veltrane (完全卸载: {})...", fully);
  (void)service::stop_service();
  // A full uninstall removes the whole configuration directory with its data; otherwise only the
  // sandboxed app directory goes and the configuration stays.
  std::string dir = fully ? sandbox::get_veltrane_dir() : sandbox::get_sandbox_app_dir();
  std::error_code link_ec;
  // The symlink test lets a link at that path be removed even if path_exists does not report it;
  // link_ec absorbs errors, so a failed test counts as false.
  if (path_exists(dir) || std::filesystem::is_symlink(dir, link_ec)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec)
      return fail(fmt::format(fmt::runtime(fully ? "完全清理配置目录失败: {}" : "删除沙箱目录失败: {}"), os_error_text(ec.value())));
  }
  return install_result(fully ? "Veltrane 已完全卸载，所有配置和数据已清理" : "Veltrane 已从沙箱中卸载，配置已保留");
}

CommandResult check_veltrane_update() {
  Value v = Value::object();
  v["update_available"] = false;
  v["current_version"] = nullptr;
  v["latest_version"] = nullptr;
  v["error"] = nullptr;
  return v;
}

CommandResult install_nodejs() { return fail("遗留接口，请使用 install_all_components"); }
CommandResult install_veltrane() { return fail("遗留接口，请使用 install_all_components"); }
CommandResult open_install_terminal(const std::string&) { return fail("请使用向导全自动安装"); }

}  // namespace vh::installer
