#pragma once

namespace pelmar::core {

// Answers whose records carry a token or a presigned URL: when such an answer cannot
// be read, its text leaves the body excerpt out, so no credential reaches a message.
// A record opts in next to its declaration:
//   template <> inline constexpr bool kAnswerCarriesSecrets<AuthTokensResp> = true;
template <class T>
inline constexpr bool kAnswerCarriesSecrets = false;

}  // namespace pelmar::core
