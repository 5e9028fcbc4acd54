#pragma once
#include <fmt/format.h>

#include <string_view>

#include "commands/types.h"

namespace vh {
// The answer of a command whose body is not in this build yet.
inline CommandResult not_built(std::string_view command) {
  return fail(fmt::format("命令 {} 尚未实现", command));
}
}  // namespace vh
