/*
 * Builds time-limited storage URLs and checks the requests that come back with them. sign() and
 * verify() reduce a request to the same canonical text of method, path, sorted query and optional
 * checksum header, then compute its HMAC with the signer's key; verify() recomputes the signature
 * instead of remembering URLs. The key is the only state and is guarded by a mutex, so rotate()
 * may run beside both. Both sides share the helpers here, and a change made to one side alone
 * would make every URL fail.
 */
#include "presigned_url.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "base/sodium_init.h"
#include "base/text.h"

namespace pelmar::devservice {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kChecksumName = "x-amz-checksum-crc32";
constexpr std::string_view kSignatureName = "X-Amz-Signature";

// `c` is unsigned so that bytes from 0x80 up print as two digits; a negative char would print more
// than the buffer holds. Slashes are escaped too: "a/b" becomes "a%2Fb".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The signed part of the query: every pair but the signature, sorted, encoded. The
// URL carries exactly this text, so signing and verifying see the same bytes.
std::string canonical_query(Pairs pairs) {
  // Sorting by name and then value makes the text independent of the order of the pairs: sign()
  // appends them in its own order, while verify() takes them from a multimap.
  std::sort(pairs.begin(), pairs.end());
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += percent_encode(name) + "=" + percent_encode(value);
  }
  return query;
}

// A bound header adds a fourth line of the form name:value; without one the text ends with the
// query.
std::string canonical_request(std::string_view method, std::string_view path,
                              std::string_view query, std::optional<std::string_view> header) {
  std::string text = std::string(method) + "\n" + std::string(path) + "\n" + std::string(query);
  if (header) text += "\n" + std::string(kChecksumName) + ":" + std::string(*header);
  return text;
}

std::optional<std::string> first_value(const std::multimap<std::string, std::string>& query,
                                       const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// Compares whole entries between semicolons, ignoring case. For "host;x-amz-checksum-crc32" the
// first pass takes 0 to 4, "host"; the second starts at 5, finds no further semicolon, and takes
// the 20 characters up to the end, which match. After a last entry without a match, `start` is one
// past the size and the loop stops.
bool lists_checksum_header(std::string_view signed_headers) {
  std::size_t start = 0;
  while (start <= signed_headers.size()) {
    const std::size_t end = std::min(signed_headers.find(';', start), signed_headers.size());
    if (core::ascii_iequals(signed_headers.substr(start, end - start), kChecksumName)) return true;
    start = end + 1;
  }
  return false;
}

core::CoreError refused(std::string text) { return core::CoreError::other(std::move(text)); }

}  // namespace

std::string object_key_for_file(std::string_view transfer_id, std::string_view file_id) {
  return "objects/" + std::string(transfer_id) + "/" + std::string(file_id);
}

UrlSigner::UrlSigner() { rotate(); }

void UrlSigner::rotate() {
  // Has to come before the key is drawn, because libsodium must be initialized before its random
  // generator is used.
  core::ensure_sodium_initialized();
  std::lock_guard lock(mutex_);
  crypto_auth_hmacsha256_keygen(key_.data());
}

std::string UrlSigner::signature(std::string_view canonical) const {
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  {
    // Held for the whole computation, so a concurrent rotate() cannot change the key halfway
    // through a MAC.
    std::lock_guard lock(mutex_);
    crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(canonical.data()),
                           canonical.size(), key_.data());
  }
  // The 32 MAC bytes become 64 digits, and sodium_bin2hex() also writes a terminating zero; the
  // string therefore starts at 65 characters and loses the last one.
  std::string hex(mac.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  hex.pop_back();
  return hex;
}

PresignedUrl UrlSigner::sign(std::string_view origin, const PresignInput& input, TimePoint now,
                             std::chrono::seconds ttl) const {
  // Header binding without a checksum has nothing to bind, so such a URL signs only the host
  // entry.
  const bool header_bound = input.checksum_crc32 && input.binding == ChecksumBinding::Header;
  Pairs pairs = input.extra_query;
  pairs.emplace_back("X-Amz-Algorithm", kAlgorithm);
  pairs.emplace_back("X-Amz-Credential", "devservice/loopback");
  pairs.emplace_back("X-Amz-Date", amz_date_text(now));
  pairs.emplace_back("X-Amz-Expires", std::to_string(ttl.count()));
  pairs.emplace_back("X-Amz-SignedHeaders",
                     header_bound ? "host;" + std::string(kChecksumName) : "host");
  if (input.checksum_crc32 && !header_bound) {
    pairs.emplace_back(std::string(kChecksumName), *input.checksum_crc32);
  }
  const std::string path = std::string(kStoragePathPrefix) + input.object_key;
  const std::string query = canonical_query(std::move(pairs));
  std::optional<std::string_view> header;
  if (header_bound) header = *input.checksum_crc32;

  PresignedUrl url;
  // The signature follows the signed query because it cannot be part of the text it covers;
  // verify() leaves it out again before recomputing.
  url.url = std::string(origin) + path + "?" + query + "&" + std::string(kSignatureName) + "=" +
            signature(canonical_request(input.method, path, query, header));
  if (header_bound) url.required_headers.emplace(kChecksumName, *input.checksum_crc32);
  url.expires_at = now + ttl;
  return url;
}

core::Result<StorageGrant> UrlSigner::verify(std::string_view method, std::string_view path,
                                             const std::multimap<std::string, std::string>& query,
                                             std::optional<std::string_view> checksum_header,
                                             TimePoint now) const {
  if (!path.starts_with(kStoragePathPrefix) || path.size() == kStoragePathPrefix.size()) {
    return refused("not a storage object path");
  }
  const auto given = first_value(query, std::string(kSignatureName));
  const auto algorithm = first_value(query, "X-Amz-Algorithm");
  const auto date = first_value(query, "X-Amz-Date");
  const auto expires = first_value(query, "X-Amz-Expires");
  const auto signed_headers = first_value(query, "X-Amz-SignedHeaders");
  if (!given || !algorithm || !date || !expires || !signed_headers) {
    return refused("presigned URL parameters are missing");
  }
  if (*algorithm != kAlgorithm) return refused("unsupported signing algorithm");

  const bool header_bound = lists_checksum_header(*signed_headers);
  Pairs pairs;
  for (const auto& pair : query) {
    if (pair.first != kSignatureName) pairs.push_back(pair);
  }
  std::optional<std::string_view> header;
  // A missing header is checked as an empty value, so a URL signed with a non-empty checksum is
  // then refused as a signature mismatch.
  if (header_bound) header = checksum_header.value_or("");
  const std::string wanted =
      signature(canonical_request(method, path, canonical_query(std::move(pairs)), header));
  // The sizes are compared first because sodium_memcmp() reads wanted.size() bytes from both
  // sides. It takes constant time, so its duration does not show where the texts differ.
  if (given->size() != wanted.size() ||
      sodium_memcmp(given->data(), wanted.data(), wanted.size()) != 0) {
    return refused("signature does not match");
  }

  const auto signed_at = parse_amz_date(*date);
  // At most nine digits are accepted, so std::stoll() below can neither throw nor overflow: the
  // largest value is 999999999 seconds.
  const bool digits =
      !expires->empty() && expires->size() < 10 &&
      std::all_of(expires->begin(), expires->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!signed_at || !digits) return refused("presigned URL date is invalid");
  // The last moment still counts: signed at 12:00:00 for 900 seconds, a URL works at 12:15:00 and
  // is refused after it.
  if (now > *signed_at + std::chrono::seconds(std::stoll(*expires))) {
    return refused("request has expired");
  }

  StorageGrant grant;
  grant.object_key = std::string(path.substr(kStoragePathPrefix.size()));
  // Either source was covered by the signature checked above, so the grant carries the checksum
  // that was signed, or none if the URL bound none.
  if (header_bound) {
    grant.checksum_crc32 = std::string(*header);
  } else {
    grant.checksum_crc32 = first_value(query, std::string(kChecksumName));
  }
  return grant;
}

}  // namespace pelmar::devservice
