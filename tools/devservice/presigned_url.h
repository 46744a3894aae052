#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "time_text.h"

namespace pelmar::devservice {

// Where the CRC-32 a storage PUT must carry is bound into its presigned URL: as the
// signed query parameter x-amz-checksum-crc32, or as the header of that name listed
// in X-Amz-SignedHeaders (the client then has to send the header).
enum class ChecksumBinding { Query, Header };

// Every object of the loopback storage lives under this path of the service's origin.
inline constexpr std::string_view kStoragePathPrefix = "/storage/";

// The storage key of one uploaded file; single PUTs, multipart parts (with partNumber
// and uploadId in the query) and download GETs of the file all address it.
std::string object_key_for_file(std::string_view transfer_id, std::string_view file_id);

struct PresignInput {
  std::string method;      // "PUT" or "GET"
  std::string object_key;  // made by object_key_for_file: no character needs escaping
  std::optional<std::string> checksum_crc32;  // Base64 CRC-32 the request must carry
  ChecksumBinding binding = ChecksumBinding::Query;
  std::vector<std::pair<std::string, std::string>> extra_query;  // signed as well
};

struct PresignedUrl {
  std::string url;
  std::map<std::string, std::string> required_headers;
  TimePoint expires_at;
};

// What a verified storage request may do.
struct StorageGrant {
  std::string object_key;
  std::optional<std::string> checksum_crc32;  // the body's CRC-32 must equal this
};

// Signs and checks presigned storage URLs in the shape of S3 query signing, with an
// HMAC-SHA-256 key of its own. rotate() draws a new key: every URL handed out before
// then fails verification, which is how tests make URLs "expire" on demand.
class UrlSigner {
 public:
  UrlSigner();

  PresignedUrl sign(std::string_view origin, const PresignInput& input, TimePoint now,
                    std::chrono::seconds ttl) const;

  // `path` is the request path (kStoragePathPrefix and the key), `query` its decoded
  // parameters, `checksum_header` the request's x-amz-checksum-crc32 header if sent.
  // Failures are CoreError::other texts meant for a 403 answer.
  core::Result<StorageGrant> verify(std::string_view method, std::string_view path,
                                    const std::multimap<std::string, std::string>& query,
                                    std::optional<std::string_view> checksum_header,
                                    TimePoint now) const;

  void rotate();

 private:
  std::string signature(std::string_view canonical) const;

  mutable std::mutex mutex_;
  std::array<unsigned char, 32> key_{};
};

}  // namespace pelmar::devservice
