#pragma once
// A fatal stop: the message and where it happened on standard error, then abort() — on whatever
// thread. Only for start-up failures and broken invariants; commands report errors as values.
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace vh::host {

[[noreturn]] inline void fatal(std::string_view message,
                               std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "%.*s\n  at %s:%u:%u\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace vh::host
