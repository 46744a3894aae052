#include "upload/upload_session_records.h"

namespace pelmar::core {

std::string write_upload_resume_state(const UploadResumeState& state) {
  OrderedJson object = to_json(state);
  // Only version-1 files carried it; a state read from one must not write it back.
  object.erase("hadPassword");
  return write_json(object, JsonStyle::Compact);
}

Result<UploadResumeState> parse_upload_resume_state(std::string_view bytes) {
  return read_record<UploadResumeState>(bytes);
}

}  // namespace pelmar::core
