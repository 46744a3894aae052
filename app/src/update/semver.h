#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::update {

// A Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH with optional pre-release
// ("-alpha.1") and build ("+build.5") identifiers.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The strict grammar: no leading "v", no leading zeros in numbers, no empty
  // identifiers, identifiers of [0-9A-Za-z-] only. nullopt when `text` is not one.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence: major, minor, patch, then pre-release (a pre-release ranks below its
// release; identifiers compare numerically when both are numeric, numeric below
// alphanumeric, a shorter list below a longer one that it starts); build metadata,
// compared the same way with none lowest, breaks a remaining tie.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace pelmar::update
