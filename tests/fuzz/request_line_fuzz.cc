// Request lines of `pelmar-dev serve` and messages of the page's bridge: whatever the
// JSON reader accepts as an object, the raw member scan finds each of its members, and
// the raw text it answers reads as the very value the reader kept for that key.
#include "fuzz_check.h"
#include "raw_json_member.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text = fuzz::text_of(data, size);
  const core::Result<core::Json> value = core::parse_json(text);
  if (!value || !value->is_object()) return 0;
  for (const auto& member : value->items()) {
    const std::optional<std::string_view> raw = app::raw_json_member(text, member.key());
    PELMAR_FUZZ_CHECK(raw.has_value());
    const core::Result<core::Json> again = core::parse_json(*raw);
    PELMAR_FUZZ_CHECK(again.ok());
    PELMAR_FUZZ_CHECK(*again == member.value());
  }
  return 0;
}
