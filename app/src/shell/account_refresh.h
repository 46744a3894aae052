#pragma once

#include <optional>
#include <string>

#include "api/api_client.h"
#include "api/auth_records.h"
#include "base/json.h"
#include "base/result.h"

namespace pelmar::app {

// What the account answer of "/api/me" tells. Values of an unexpected JSON type count
// as absent; storage is present only when both figures are well formed.
struct AccountFields {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> subscription_plan;
  std::optional<core::StoredStorage> storage;
};

// The account object is the answer's "user" when the answer is an object holding that
// key, else the answer itself; "plan" falls back to the top level. Storage figures are
// decimal texts (an optional "+", then digits, at most 2^64 - 1) kept as received.
AccountFields read_account_answer(const core::Json& answer);

// Fetches the signed-in account and makes it the session's user record: id, e-mail and
// plan fall back to the record held before, the subscription plan and storage do not.
// The sign-in is saved again when a refresh token is held. Answers the record now held.
core::Result<core::StoredUser> refresh_account(core::ApiClient& client);

}  // namespace pelmar::app
