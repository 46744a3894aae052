#pragma once

#include <string_view>

#include "base/result.h"

namespace pelmar::update {

// Verifies a minisign signature over the whole content of the file open at `data_fd`
// (read from its start, in pieces, so a file of any size is checked in little memory). `public_key_b64` is the Base64 of a
// minisign public-key file (comment line, key line); `signature_b64` the Base64 of a
// signature file (untrusted comment, signature line, trusted comment, global signature).
// Only the prehashed form (BLAKE2b-512 of the data, algorithm "ED") is accepted, and the
// global signature over the signature and the trusted comment is checked as minisign
// does. Failures are Other with the verifier's text: "Invalid encoding in minisign
// data", "Unexpected signature algorithm", "This signature algorithm is not supported by
// this implementation" (the legacy form), "The signature was created with a different
// key than the one provided", "The signature verification failed", or
// "failed to decode base64 {what}: {reason}"; a failed read is Io.
core::Status verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                             int data_fd);

}  // namespace pelmar::update
