#pragma once

#include <httplib.h>

#include "fault_knobs.h"
#include "object_storage.h"
#include "service_state.h"

namespace pelmar::devservice {

// The S3-style object storage that the service's presigned URLs point at:
//   PUT /storage/{key}                               a whole object
//   PUT /storage/{key}?partNumber=N&uploadId=U       part N (1 to 10000) of upload U
//   GET /storage/{key}                               the object: 200 whole, or 206 for
//                                                    one "Range: bytes=" range
// Every request needs a presigned query that the service's signer accepts and that has
// not expired; otherwise 403 AccessDenied. A PUT needs Content-Length (411) and a body
// of that length (400 IncompleteBody); a body whose CRC-32 differs from the one its URL
// binds, in the signed query or the signed x-amz-checksum-crc32 header (or from an
// unsigned header sent anyway), is refused with 400 BadDigest and nothing is kept.
// A stored body is answered 200 with its ETag and x-amz-checksum-crc32. GET answers
// ETag, Accept-Ranges and, for a range, Content-Range; 404 NoSuchKey, 416 InvalidRange
// with "Content-Range: bytes */{size}". Refusals carry S3's XML error body. A GET is
// served wrong when a fault asks for it (ServedBodyFault, fault_knobs.h).
//
// Admin, for tests that talk to storage without the upload plane:
//   POST /__dev/storage/presign {method: "PUT"|"GET", key, checksumCrc32?,
//        checksumBinding?: "query"|"header", partNumber?, uploadId?, ttlSeconds?,
//        signedSecondsAgo?} -> {url, requiredHeaders, expiresAt}
//   (the ttl defaults to the service's URL lifetime; a URL signed long enough ago has
//   expired already)
void register_storage_routes(httplib::Server& server, ServiceState& state, ObjectStorage& storage,
                             const FaultKnobs& knobs);

}  // namespace pelmar::devservice
