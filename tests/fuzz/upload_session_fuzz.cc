// An upload session's state file and its journal lines: what reads writes back to the
// same record (a version-1 file's password mark is read, never written), and the
// session store's judgement of a state is stable across that round trip.
#include "fuzz_check.h"
#include "upload/upload_session_records.h"
#include "upload/upload_session_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const std::string_view text = fuzz::text_of(data, size);
  fuzz::check_record_round_trip<core::UploadJournalRecord>(text);

  core::Result<core::UploadResumeState> state = core::parse_upload_resume_state(text);
  if (!state) return 0;
  const std::string written = core::write_upload_resume_state(*state);
  const core::Result<core::UploadResumeState> again = core::parse_upload_resume_state(written);
  PELMAR_FUZZ_CHECK(again.ok());
  PELMAR_FUZZ_CHECK(!again->had_password);
  PELMAR_FUZZ_CHECK(core::write_upload_resume_state(*again) == written);
  const bool usable = core::is_usable_resume_state(*state);
  state->had_password.reset();
  PELMAR_FUZZ_CHECK(*again == *state);
  PELMAR_FUZZ_CHECK(core::is_usable_resume_state(*again) == usable || state->version == 1);
  return 0;
}
