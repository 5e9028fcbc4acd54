/*
 * Runs a single bash with an emptied environment over all the paths, and splits its NUL-separated
 * output into one BashReading per path, in order. For each starting letter and _, the script lists
 * variable names through ${!X@}. For each file it prints name=value items for variables that did
 * not exist beforehand, then \1 if bash parsed the file or \2 if not.
 */
#include "support/bash_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"

namespace vh::test {

std::vector<BashReading> bash_read(const std::vector<std::string>& paths) {
  std::string names;  // every variable name, by its first character
  for (char c = 'A'; c <= 'Z'; ++c) names += fmt::format(" ${{!{}@}} ${{!{}@}}", c, char(c - 'A' + 'a'));
  names += " ${!_@}";
  std::string script = R"(vh_own=" $K "
for vh_f; do
  IFS= read -r -d '' vh_text < "$vh_f"
  if eval "vh_parse() { :"$'\n'"$vh_text"$'\n'"}" 2>/dev/null; then
    . "$vh_f" 2>/dev/null
    for vh_n in $K; do
      case "$vh_own" in *" $vh_n "*) continue;; esac
      case $vh_n in vh_*|PIPESTATUS) continue;; esac
      printf '%s=%s\0' "$vh_n" "${!vh_n}"
      unset "$vh_n"
    done
    printf '\1\0'
  else
    printf '\2\0'
  fi
done)";
  // Each search resumes past the inserted names, so the inserted text is never scanned again.
  for (size_t at = script.find("$K"); at != std::string::npos; at = script.find("$K", at + names.size()))
    script.replace(at, 2, names);
  std::vector<std::string> args = {"-i", "bash", "--noprofile", "--norc", "-c", script, "sh"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<BashReading> out(paths.size());
  auto run = run_capture({.program = "env", .args = args});
  EXPECT_TRUE(run.has_value()) << run.error();
  if (!run) return out;
  size_t at = 0;
  for (auto& r : out) {
    for (size_t nul; (nul = run->out.find('\0', at)) != std::string::npos;) {
      std::string item = run->out.substr(at, nul - at);
      at = nul + 1;
      // A marker ends a file's items; if the output ends first, the remaining readings stay
      // invalid and empty.
      if (item == "\1" || item == "\2") {
        r.valid = item == "\1";
        break;
      }
      size_t eq = item.find('=');
      r.vars[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace vh::test
