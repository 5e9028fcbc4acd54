// Provisional: the full process layer replaces this file.
#include "core/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vh {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path_list.size() + 1 : colon + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<CapturedOutput> run_capture(const ProcessOptions&) { return fail("process layer not built"); }
Result<pid_t> spawn_detached(const ProcessOptions&, const std::string&, const std::string&) {
  return fail("process layer not built");
}
Result<PipedChild> spawn_piped(const ProcessOptions&) { return fail("process layer not built"); }

PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() = default;
Result<void> PipedChild::write_stdin(std::string_view) { return fail("process layer not built"); }
void PipedChild::close_stdin() {}
Result<std::string> PipedChild::read_some(int, size_t) { return fail("process layer not built"); }
Result<ExitStatus> PipedChild::wait() { return fail("process layer not built"); }
bool PipedChild::kill(int) { return false; }
int PipedChild::release_stdout() { return -1; }
int PipedChild::release_stderr() { return -1; }

}  // namespace vh
