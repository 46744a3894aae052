#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/auth_records.h"
#include "base/cancel_flag.h"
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
// A set `cancel` (the calling task's; nullptr outside a task) ends the wait behind
// another caller's refresh with Cancelled. The refresh itself runs to its end: the
// service may already have spent the old refresh token, and the new one must not be
// lost.
Result<std::string> access_token(ApiClient& client, const CancelFlag* cancel);

// Takes a successful token exchange into the session, then saves the sign-in (see
// persist_session). A save failure is recorded in AuthStorage::persist_failed and does
// not reach the caller.
void store_tokens(ApiClient& client, AuthTokensResp tokens);

// Signs out locally: tokens and user forgotten, then the stored sign-in removed; the
// server address and its error stay.
void clear_session(ApiClient& client);

// Makes the stored sign-in match the session as it stands: saved (persist_auth) while
// it holds a refresh token, forgotten (forget_stored_auth) when not. Call it after each
// change of the tokens, user or server address. It runs outside the session lock, so
// no reader of the session waits on the credential store or the disk. Saves are
// serialised by persist_lock and each one reads the session afresh once it holds that
// lock, so whichever runs last writes the newest sign-in: the stored one never ends up
// older than the session in memory, whatever order concurrent changes come in.
void persist_session(ApiClient& client);

// True while the session holds a refresh token.
bool is_signed_in(ApiClient& client);

// The server address exactly as stored.
std::string server_url(ApiClient& client);

std::optional<StoredUser> current_user(ApiClient& client);

// The token exchanges: POST without a bearer token, answered as AuthTokensResp. None of
// them changes the session; store_tokens does. They run to their end (no task stops
// them), under the service's no-progress limit.
Result<AuthTokensResp> request_token_refresh(ApiClient& client, std::string_view refresh_token);
Result<AuthTokensResp> request_email_login(ApiClient& client, std::string_view email,
                                           std::string_view password);
Result<AuthTokensResp> request_link_login(ApiClient& client, std::string_view pending_token);

}  // namespace pelmar::core
