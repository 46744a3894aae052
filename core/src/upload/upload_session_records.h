#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

// The records of an upload session on disk: the state file, one record per file inside
// it, and the lines of its journal. All of them are written compactly with their keys
// in declared order; the readers take the keys in any order, skip unknown ones, and
// refuse a key given twice or a required one missing. The readers check the format
// only; whether a state can be resumed is the session store's decision.

// The upload endpoints a session uses: through the account, or into an existing
// transfer with its sender token.
inline constexpr std::string_view kUploadRouteDesktop = "desktop";
inline constexpr std::string_view kUploadRouteWeb = "web";

// The format version of every state this program writes; version 1 is still read.
inline constexpr std::uint8_t kUploadResumeStateVersion = 2;

// One file of a session. The first four fields are the file's identity; `file_id` and
// `plan_request_id` are fixed when the session is made; only `upload_id` and
// `completed_crc32` change while it runs. Absent optionals are written as null.
struct UploadResumeFile {
  std::string canonical_path;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_nanos{};
  std::string file_id;
  std::string plan_request_id;
  std::optional<std::string> upload_id{};
  std::optional<std::uint32_t> completed_crc32{};

  friend bool operator==(const UploadResumeFile&, const UploadResumeFile&) = default;
};

constexpr auto json_schema(JsonTag<UploadResumeFile>) {
  return json_record(
      "struct UploadResumeFile", json_required("canonicalPath", &UploadResumeFile::canonical_path),
      json_required("name", &UploadResumeFile::name),
      json_required("size", &UploadResumeFile::size),
      json_optional("modifiedUnixNanos", &UploadResumeFile::modified_unix_nanos, JsonAbsent::Null),
      json_required("fileId", &UploadResumeFile::file_id),
      json_required("planRequestId", &UploadResumeFile::plan_request_id),
      json_optional("uploadId", &UploadResumeFile::upload_id, JsonAbsent::Null),
      json_optional("completedCrc32", &UploadResumeFile::completed_crc32, JsonAbsent::Null));
}

// The state file of a session. Write it only with write_upload_resume_state(), which
// leaves out `had_password`.
struct UploadResumeState {
  std::uint8_t version = kUploadResumeStateVersion;
  std::string server_url;
  std::string creation_request_id;
  std::optional<std::string> transfer_id{};
  std::optional<std::string> sender_token{};
  std::optional<std::string> slug{};
  std::string route{kUploadRouteDesktop};
  // Left out of the file when absent (version 1 had none).
  std::optional<std::string> finalize_body_sha256{};
  // Set once the finalize request may have been sent; absent reads as false, null is
  // refused.
  bool finalize_attempted = false;
  std::uint64_t updated_unix_millis = 0;
  std::vector<UploadResumeFile> files;
  // Carried only by version-1 files: read, never written.
  std::optional<bool> had_password{};

  friend bool operator==(const UploadResumeState&, const UploadResumeState&) = default;
};

constexpr auto json_schema(JsonTag<UploadResumeState>) {
  using S = UploadResumeState;
  return json_record(
      "struct UploadResumeState", json_required("version", &S::version),
      json_required("serverUrl", &S::server_url),
      json_required("creationRequestId", &S::creation_request_id),
      json_optional("transferId", &S::transfer_id, JsonAbsent::Null),
      json_optional("senderToken", &S::sender_token, JsonAbsent::Null),
      json_optional("slug", &S::slug, JsonAbsent::Null), json_required("route", &S::route),
      json_optional("finalizeBodySha256", &S::finalize_body_sha256, JsonAbsent::Omit),
      json_defaulted("finalizeAttempted", &S::finalize_attempted),
      json_required("updatedUnixMillis", &S::updated_unix_millis),
      json_required("files", &S::files),
      json_optional("hadPassword", &S::had_password, JsonAbsent::Omit));
}

// One journal line: the whole record of the file at `index` after a change, and the
// session's route after it.
struct UploadJournalRecord {
  std::uint64_t index = 0;
  UploadResumeFile file;
  std::string route;

  friend bool operator==(const UploadJournalRecord&, const UploadJournalRecord&) = default;
};

constexpr auto json_schema(JsonTag<UploadJournalRecord>) {
  return json_record("struct UploadJournalRecord",
                     json_required("index", &UploadJournalRecord::index),
                     json_required("file", &UploadJournalRecord::file),
                     json_required("route", &UploadJournalRecord::route));
}

// The state file's bytes: compact, keys in declared order, `hadPassword` never written.
std::string write_upload_resume_state(const UploadResumeState& state);

// Reads a whole state file (white space around the object allowed). The error is the
// reader's Other message, which callers wrap or report as it is.
Result<UploadResumeState> parse_upload_resume_state(std::string_view bytes);

}  // namespace pelmar::core
