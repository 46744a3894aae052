#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

// What the fuzz programs share: invariant checks that abort (so libFuzzer keeps the
// input as a crash) and the round trip every stored or received record must survive.

#define PELMAR_FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::pelmar::fuzz::broken(#condition, __FILE__, __LINE__))

namespace pelmar::fuzz {

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A record that the strict reader accepted writes back to a text that reads as the same
// record and writes the same text again; the answer is the record, when it read.
template <class T>
std::optional<T> check_record_round_trip(std::string_view text) {
  core::Result<T> first = core::read_record<T>(text);
  if (!first) return std::nullopt;
  const std::string written = core::write_record(*first, core::JsonStyle::Compact);
  core::Result<T> second = core::read_record<T>(written);
  PELMAR_FUZZ_CHECK(second.ok());
  PELMAR_FUZZ_CHECK(*second == *first);
  PELMAR_FUZZ_CHECK(core::write_record(*second, core::JsonStyle::Compact) == written);
  return std::move(*first);
}

}  // namespace pelmar::fuzz
