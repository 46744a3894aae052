// The Content-Range of a 206 answer. The input's first 24 bytes are the range asked for
// and the file's size, the rest is the header. A header is accepted only for exactly
// the numbers asked for, and the canonical header of any range always is.
#include <cstring>

#include "download/ranged_get.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  std::uint64_t numbers[3] = {};
  const std::size_t taken = std::min(size, sizeof numbers);
  std::memcpy(numbers, data, taken);
  const auto [first, last, file_size] = numbers;
  const std::string_view header = fuzz::text_of(data + taken, size - taken);

  const std::string canonical = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                "/" + std::to_string(file_size);
  PELMAR_FUZZ_CHECK(core::content_range_matches(canonical, first, last, file_size));
  PELMAR_FUZZ_CHECK(!core::content_range_matches(std::nullopt, first, last, file_size));

  if (core::content_range_matches(header, first, last, file_size)) {
    // The same header cannot also name a different range or size.
    PELMAR_FUZZ_CHECK(!core::content_range_matches(header, first + 1, last, file_size));
    PELMAR_FUZZ_CHECK(!core::content_range_matches(header, first, last + 1, file_size));
    PELMAR_FUZZ_CHECK(!core::content_range_matches(header, first, last, file_size + 1));
    PELMAR_FUZZ_CHECK(header.find('*') == std::string_view::npos);
  }
  return 0;
}
