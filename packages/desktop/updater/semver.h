// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; ignored by comparisons
  std::string to_string() const;
};

// "1.2.3", "1.2.3-rc.1+build.5"; a leading "v" is accepted. None for anything else (leading
// zeros, empty identifiers, numbers too large).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a version without pre-release above one with it, then the
// pre-release identifiers one by one (numeric below alphanumeric; numbers by value, others in
// ASCII order; more identifiers above fewer). Build metadata does not count.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace desktop::updater
