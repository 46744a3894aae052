#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmar::devservice {

// What a GET's Range header asks of an object of a known size, the way S3 reads it:
// one "bytes=" range ("a-b", "a-" or the suffix "-n"), its end clamped to the object.
// A missing header, several ranges, another unit or a malformed range ask for the
// whole object; a range starting past the end, a suffix of zero bytes or any range of
// an empty object cannot be satisfied.
struct RangeRequest {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // Part only: the first and last byte, inclusive
  std::uint64_t last = 0;
};

RangeRequest read_range_header(std::optional<std::string_view> header, std::uint64_t size);

// A number as HTTP writes byte positions and lengths: decimal digits only, within 64
// bits.
std::optional<std::uint64_t> read_decimal(std::string_view text);

}  // namespace pelmar::devservice
