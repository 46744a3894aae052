// The live receiver's checkpoint: what reads writes back (pretty-printed, as it is
// stored) to a text that reads as the same checkpoint and writes the same bytes again.
#include "fuzz_check.h"
#include "live/mirror_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text = fuzz::text_of(data, size);
  const core::Result<core::MirrorState> state = core::parse_mirror_state(text);
  PELMAR_FUZZ_CHECK(state.ok() == fuzz::check_record_round_trip<core::MirrorState>(text).has_value());
  if (!state) return 0;
  const std::string written = core::write_mirror_state(*state);
  const core::Result<core::MirrorState> again = core::parse_mirror_state(written);
  PELMAR_FUZZ_CHECK(again.ok());
  PELMAR_FUZZ_CHECK(*again == *state);
  PELMAR_FUZZ_CHECK(core::write_mirror_state(*again) == written);
  return 0;
}
