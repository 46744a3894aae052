// A partial's resume record, found beside the partial in the user's folder: what reads
// writes back to the same record, and a record judged compatible with its own file
// names each chunk of that file once, with the chunk's own length.
#include <set>

#include "download/partial_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text = fuzz::text_of(data, size);
  const std::optional<core::DownloadResumeState> state =
      fuzz::check_record_round_trip<core::DownloadResumeState>(text);
  PELMAR_FUZZ_CHECK(state.has_value() == core::parse_download_resume_state(text).ok());
  if (!state || state->chunk_size == 0) return 0;

  const std::uint64_t count = core::download_chunk_count(state->file_size, state->chunk_size, true);
  PELMAR_FUZZ_CHECK(count == 0 || (count - 1) <= state->file_size / state->chunk_size);
  if (!core::is_compatible_resume_state(*state, state->file_key, state->file_size,
                                        state->chunk_size, count)) {
    return 0;
  }
  PELMAR_FUZZ_CHECK(state->version == core::kDownloadResumeVersion);
  PELMAR_FUZZ_CHECK(state->completed.size() <= count);
  std::set<std::uint64_t> seen;
  for (const core::DownloadResumeChunk& chunk : state->completed) {
    PELMAR_FUZZ_CHECK(chunk.index < count);
    PELMAR_FUZZ_CHECK(seen.insert(chunk.index).second);
    const std::uint64_t start = chunk.index * state->chunk_size;
    PELMAR_FUZZ_CHECK(chunk.len == std::min(state->chunk_size, state->file_size - start));
  }
  return 0;
}
