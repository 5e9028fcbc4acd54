#pragma once
// Expected failures travel as values: a Result holds either the value or a human-readable text.
#include <expected>
#include <string>
#include <utility>

namespace vh {

template <class T>
using Result = std::expected<T, std::string>;

// `return fail("...")` reads better than spelling std::unexpected at every call site.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Result<void> success value.
inline Result<void> ok() { return {}; }

}  // namespace vh
