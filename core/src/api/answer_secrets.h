#pragma once

#include "base/json.h"

namespace pelmar::core {

// Answers whose records carry a token or a presigned URL: when such an answer cannot
// be read, its text leaves the body excerpt out, so no credential reaches a message.
// A record opts in next to its declaration:
//   template <> inline constexpr bool kAnswerCarriesSecrets<AuthTokensResp> = true;
template <class T>
inline constexpr bool kAnswerCarriesSecrets = false;

// A free JSON answer that may hold credentials (a manifest page full of presigned URLs,
// a heartbeat with a fresh sender token): read as any value, reported without its body.
struct SecretJsonAnswer {
  Json value;
};

template <>
struct JsonCodec<SecretJsonAnswer> {
  static Status read(JsonSource& source, const JsonToken& first, SecretJsonAnswer& out) {
    out.value = source.take_rest(first);
    return ok_status();
  }
  static OrderedJson write(const SecretJsonAnswer& answer) { return OrderedJson(answer.value); }
};

template <>
inline constexpr bool kAnswerCarriesSecrets<SecretJsonAnswer> = true;

}  // namespace pelmar::core
