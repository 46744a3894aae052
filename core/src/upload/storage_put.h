#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/upload_records.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/cancel_flag.h"
#include "upload/upload_source.h"

namespace pelmar::core {

class ProgressTracker;

// The CRC-32 a storage PUT must carry: the value and its Base64 text (crc32_base64).
struct StorageChecksum {
  std::uint32_t crc32 = 0;
  std::string text;
};

// One byte range of an upload source and the presigned URL it goes to.
struct StoragePut {
  std::string url;
  UploadEntry source_entry;  // as scanned
  UploadSourceIdentity source;
  // The headers the service says the URL was signed with; only the checksum header is
  // ever sent from it.
  RequiredHeaders required_headers;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::string> content_type;
  std::optional<StorageChecksum> checksum;
};

// Sends the range with one PUT and answers the storage's ETag without its surrounding
// double quotes. It holds one of the 24 PUT permits of the tracker's limits (waiting is
// cancellable) and the diagnostics stage "put" throughout, reopens the source through
// open_upload_source, streams it under the upload bandwidth limit while counting it
// into `tracker`, and sends the checksum header when the URL was signed with it. The
// storage must answer within 300 s of the last piece sent. Once it has, the attempt
// proves that exactly `length` bytes with the expected CRC-32 went out.
//
// Failures, after the attempt's counted bytes were taken back from `tracker`:
// Cancelled; the source checks' own errors; Other "signed checksum header changed
// before PUT" (nothing is sent); Network for transport failures and for "upload made no
// progress before storage responded"; Api {status, "PART_PUT_HTTP_{status}", the start
// of the storage's error body} for a status outside 200 to 299; Other "storage did not
// return an ETag"; Io "short read: sent {} of {} bytes"; Other "file changed while an
// upload part was being sent". Retrying is the caller's business.
Result<std::string> put_to_storage(const HttpClient& client, const StoragePut& put,
                                   const std::shared_ptr<ProgressTracker>& tracker,
                                   const CancelFlag& cancel);

}  // namespace pelmar::core
