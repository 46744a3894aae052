#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "upload/upload_job.h"

namespace pelmar::core {

// The finalize request of one upload run, made once and never changed: the object that
// is sent and its compact bytes, which are what the intent digest covers. Sending
// `object` produces exactly `bytes`.
struct FinalizeBody {
  Json object;
  std::string bytes;
};

// Checks the job's options and builds the body: title and message trimmed (ECMAScript
// white space) and at most 200 and 5000 UTF-16 units, a non-empty password of 8 to 128
// units kept exactly as typed, the sender trimmed, the recipients trimmed with blank
// ones dropped, and the expiry as given. Empty texts and lists are left out; the keys
// are in byte order. The first failing check, in the order title, message, password,
// is the Other error returned. `paths` is not read.
Result<FinalizeBody> build_finalize_request(const UploadJob& job);

// Binds a body to the transfer's creation request: SHA-256 over a fixed label, a zero
// byte, the creation id's 16 bytes and the body bytes, as 64 lower-case hex digits. The
// id may be in any common UUID notation.
Result<std::string> finalize_body_sha256(std::string_view body_bytes,
                                         std::string_view creation_request_id);

}  // namespace pelmar::core
