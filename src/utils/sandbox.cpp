#include "utils/sandbox.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/fs.h"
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

}  // namespace vh::sandbox
