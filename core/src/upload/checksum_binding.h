#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelmar::core {

// Proves that a presigned storage URL makes the storage refuse any bytes but those of
// the expected CRC-32 text (padded Base64, see crc32_base64): the service's
// `checksum_crc32` for the URL, a required "x-amz-checksum-crc32" header and the URL's
// own query value must each decode and equal `expected` byte for byte; the service must
// have named a checksum at all; and the URL must bind it, in its query or through a
// signed header. Failures are Other texts naming `label` ("single PUT", "part 3"), or
// the decoder's "invalid CRC32 checksum from server: ...".
Status check_crc32_binding(std::string_view url, const std::optional<std::string>& checksum_crc32,
                           const std::map<std::string, std::string>& required_headers,
                           std::string_view expected, std::string_view label);

// The decoded value of the URL's first query parameter named `name` (ASCII case
// ignored), or none when the URL does not parse, has no query or lacks the name.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// The header names of the URL's "X-Amz-SignedHeaders" parameter: split at ";",
// trimmed, empty pieces dropped, in ASCII lower case, in order. None without it.
std::optional<std::vector<std::string>> signed_headers(std::string_view url);

}  // namespace pelmar::core
