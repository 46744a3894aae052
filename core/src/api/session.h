#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/auth_records.h"
#include "base/clock.h"
#include "base/result.h"

namespace pelmar::core {

// An access token is reused this long after it was obtained, then refreshed.
inline constexpr Duration kAccessTokenReuse = std::chrono::seconds(1080);

// Sent with every token exchange so the account page can tell devices apart.
inline constexpr std::string_view kDeviceName = "pelmar on Linux";

// A bearer token usable now: the held one while younger than kAccessTokenReuse,
// otherwise one refresh shared by all concurrent callers. Unauthenticated when signed
// out, or when the refresh is refused with 401 (the sign-in is then forgotten, except
// for the code SIGN_IN_REQUIRED, which keeps it); other failures come back unchanged.
Result<std::string> access_token(ApiClient& client);

// Takes a successful token exchange into the session and saves the sign-in. A save
// failure is recorded in AuthStorage::persist_failed and does not reach the caller.
void store_tokens(ApiClient& client, AuthTokensResp tokens);

// Signs out locally: tokens and user forgotten, stored sign-in removed; the server
// address and its error stay.
void clear_session(ApiClient& client);

// True while the session holds a refresh token.
bool is_signed_in(ApiClient& client);

// The server address exactly as stored.
std::string server_url(ApiClient& client);

std::optional<StoredUser> current_user(ApiClient& client);

// The token exchanges: POST without a bearer token, answered as AuthTokensResp. None of
// them changes the session; store_tokens does.
Result<AuthTokensResp> request_token_refresh(ApiClient& client, std::string_view refresh_token);
Result<AuthTokensResp> request_email_login(ApiClient& client, std::string_view email,
                                           std::string_view password);
Result<AuthTokensResp> request_link_login(ApiClient& client, std::string_view pending_token);

}  // namespace pelmar::core
