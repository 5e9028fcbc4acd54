#pragma once
// bash as the judge of environment files: whether it can parse a file at all, and the variables a
// clean bash ends up with after sourcing it.
#include <map>
#include <string>
#include <vector>

namespace vh::test {

struct BashReading {
  bool valid = false;                       // bash parses the whole file
  std::map<std::string, std::string> vars;  // what sourcing it defines (only when valid)
};

// One bash runs through all files: it parses each as the body of a function, which runs nothing
// (what `bash -n` does, without a process per file), sources the valid ones and unsets what each
// defined before the next (a subshell per file costs milliseconds on some machines, too many for
// thousands of files): the files may define variables and run builtins, but must leave bash's own
// variables (IFS, PATH, ...) and options alone. Variables bash has of its own are left out.
std::vector<BashReading> bash_read(const std::vector<std::string>& paths);

}  // namespace vh::test
