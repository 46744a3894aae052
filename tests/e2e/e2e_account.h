#pragma once

#include <cstdint>

// What the end-to-end tests of the transfer engines share: the development service's
// account they send from, and the size unit of their files.
namespace pelmar::core::testing {

inline constexpr const char* kEmail = "sender@example.com";
inline constexpr const char* kPassword = "secret-pw";
inline constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace pelmar::core::testing
