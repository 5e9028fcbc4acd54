#pragma once
// Semantic versions ("1.2.3", "v1.2.3-rc.1+build.5") compared with the pre-release rules:
// a pre-release ranks below its release, identifiers compare numerically when both are
// numbers, numbers rank below words, a longer list wins a tie; build metadata is ignored.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vh::update {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string build;

  std::string to_string() const;  // without a leading "v"
};

// Accepts one optional leading "v". Leading zeros in numbers are refused.
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace vh::update
