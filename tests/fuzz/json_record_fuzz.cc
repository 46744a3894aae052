// The strict record reader on service answers: every answer record that reads writes
// back to the same record, free values survive write and parse, and an answer read
// strictly from its text reads the same from the parsed value (the path a wrapped
// manifest page takes).
#include "api/download_records.h"
#include "api/incoming_records.h"
#include "api/upload_records.h"
#include "fuzz_check.h"

namespace {

using namespace pelmar;

template <class T>
void check_answer(std::string_view text, const core::Result<core::Json>& value) {
  const std::optional<T> record = fuzz::check_record_round_trip<T>(text);
  if (!record) return;
  // The strict read saw no repeated key, so the value lost nothing it needs.
  PELMAR_FUZZ_CHECK(value.ok());
  core::Result<T> from_value = core::read_record<T>(*value);
  PELMAR_FUZZ_CHECK(from_value.ok());
  PELMAR_FUZZ_CHECK(*from_value == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const core::Result<core::Json> value = core::parse_json(text);
  if (value) {
    for (const core::JsonStyle style : {core::JsonStyle::Compact, core::JsonStyle::Pretty}) {
      const core::Result<core::Json> again = core::parse_json(core::write_json(*value, style));
      PELMAR_FUZZ_CHECK(again.ok());
      PELMAR_FUZZ_CHECK(*again == *value);
    }
  }
  check_answer<core::Manifest>(text, value);
  check_answer<core::IncomingPage>(text, value);
  check_answer<core::UploadInitRaw>(text, value);
  check_answer<core::SignPartsResp>(text, value);
  check_answer<core::CreateTransferResp>(text, value);
  check_answer<core::FinalizeResp>(text, value);
  return 0;
}
