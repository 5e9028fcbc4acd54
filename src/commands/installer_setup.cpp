// Configuration initialisation and the shell-profile block.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/installer.h"
#include "commands/installer_internal.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::installer {

namespace {

// Everything before the last slash: "/bin/node" gives "" and a path with no slash gives nullopt.
std::optional<std::string> parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

// The block is read by a shell inside double quotes: these would end the quotes or expand.
bool safe_in_double_quotes(const std::string& dir) {
  // Rejects double quote, dollar sign, backtick, backslash and line feed.
  return dir.find_first_of("\"$`\\\n") == std::string::npos;
}

// Debian's login bash reads ~/.bash_profile instead of ~/.profile once the former exists, so a
// new ~/.bash_profile first hands over to ~/.profile.
constexpr const char* kSourceProfile =
    "# Login shells skip ~/.profile once this file exists; keep it in effect.\n"
    "if [ -f \"$HOME/.profile\" ]; then\n"
    "  . \"$HOME/.profile\"\n"
    "fi\n";

}  // namespace

// Missing directories are created and the top one is set to 0700, ignoring chmod failure. Only a
// missing tool or a failed spawn fails this; a nonzero exit or a timeout of the config command is
// just logged.
Result<void> init_veltrane_config_body() {
  std::string dir = sandbox::get_veltrane_dir();
  if (auto made = sandbox::ensure_veltrane_dir(); !made) return made;
  for (const char* sub : {"agents/main/sessions", "agents/main/agent", "credentials"}) {
    std::string path = dir + "/" + sub;
    if (!path_exists(path))
      if (auto made = create_dir_all(path); !made) return made;
  }
  if (path_exists(dir)) (void)::chmod(dir.c_str(), 0700);

  std::string tool = sandbox::get_sandbox_veltrane_path();
  if (!path_exists(tool))
    return fail(fmt::format("找不到 Veltrane 执行文件: {}, 请确保之前步骤已成功安装", tool));
  ProcessOptions options;
  options.program = tool;
  options.args = shell::agent_cli::config_set_gateway_mode_local();
  options.env = {{"PATH", shell::get_extended_path()}};
  log().info("[初始化] 执行 Veltrane 配置命令: {} {}", tool, list_notation(options.args));
  // Only that it starts matters; one that hangs is stopped like any failed run.
  options.timeout = shell::quick_run_bound();
  auto ran = run_capture(options);
  if (!ran) return fail(fmt::format("执行 Veltrane config 失败: {}", ran.error()));
  if (ran->timed_out)
    log().warn("config error: {}", shell::timeout_text(tool, options.args, *options.timeout));
  else if (!ran->status.success())
    log().warn("config error: {}", lossy_utf8(ran->err));
  return ok();
}

Result<std::string> setup_shell_integration_body() {
  log().info("[Shell集成] 开始设置终端命令行支持...");
  auto node_dir = parent_of(sandbox::get_sandbox_node_path());
  if (!node_dir) return fail("找不到 Node 二进制目录");
  auto cli_dir = parent_of(sandbox::get_sandbox_veltrane_path());
  if (!cli_dir) return fail("找不到 Veltrane 二进制目录");
  auto home = sandbox::home_dir();
  if (!home) return fail("找不到用户主目录");
  for (const std::string* dir : {&*cli_dir, &*node_dir})
    if (!safe_in_double_quotes(*dir))
      return fail(fmt::format("路径中含有终端配置无法安全写入的字符（\"、$、`、\\ 或换行），请手动配置 PATH: {}",
                              *dir));

  std::string shell = get_env("SHELL").value_or("");
  // A SHELL value that is not valid UTF-8 counts as unset and so leads to .bash_profile.
  if (!is_valid_utf8(shell)) shell.clear();
  // Any SHELL containing "zsh" picks .zshrc; anything else, including an empty value, picks
  // .bash_profile.
  std::string name = shell.find("zsh") != std::string::npos ? ".zshrc" : ".bash_profile";
  std::string profile = *home + "/" + name;

  if (!path_exists(profile)) {
    // O_EXCL never truncates a file that appeared after the check; if creation fails, read_file
    // below reports the problem.
    int fd = ::open(profile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The hand-over is written only into a .bash_profile created here, and only when ~/.profile
      // exists.
      if (name == ".bash_profile" && path_exists(*home + "/.profile")) (void)write_all(fd, kSourceProfile);
      ::close(fd);
    }
  }

  auto text = read_file(profile);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  // The CLI directory appearing anywhere in the profile counts as already configured, so a second
  // run does not append the block again.
  if (text->find(*cli_dir) != std::string::npos)
    return fmt::format("您的 {} 中已包含 Veltrane 路径配置", name);

  // O_APPEND adds the block after the existing content without rewriting it.
  int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("无法打开配置文件 {}: {}", name, os_error_text(errno)));
  std::string block = fmt::format(
      "\n# Veltrane Helper Shell Integration\nexport PATH=\"{}:{}:$PATH\"\n# End of Veltrane Integration\n",
      *cli_dir, *node_dir);
  auto written = write_all(fd, block);
  ::close(fd);
  if (!written) return fail(written.error());
  return fmt::format("成功！配置已添加到 {}。请在终端执行 `source ~/{}` 或重新打开终端生效", name, name);
}

}  // namespace vh::installer
