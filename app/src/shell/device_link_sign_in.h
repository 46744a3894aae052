#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/answer_secrets.h"
#include "api/auth_records.h"
#include "app_state.h"
#include "base/json_record.h"
#include "command_answer.h"

namespace pelmar::app {

// The service's answer to a new device link. The approval address also comes as "url"
// or "verificationUrl"; the three count as one field.
struct LinkNewResp {
  std::string code{};
  std::optional<std::string> approve_url{};
  std::optional<std::string> expires_at{};
  std::string pending_token{};
};

constexpr auto json_schema(core::JsonTag<LinkNewResp>) {
  return core::json_record(
      "struct LinkNewResp", core::json_required("code", &LinkNewResp::code),
      core::json_optional("approveUrl", &LinkNewResp::approve_url, core::JsonAbsent::Null)
          .aliases("url", "verificationUrl"),
      core::json_optional("expiresAt", &LinkNewResp::expires_at, core::JsonAbsent::Null),
      core::json_required("pendingToken", &LinkNewResp::pending_token));
}

}  // namespace pelmar::app

// The pending token stands for the sign-in until it is spent: an unreadable answer is
// reported without its body.
template <>
inline constexpr bool pelmar::core::kAnswerCarriesSecrets<pelmar::app::LinkNewResp> = true;

namespace pelmar::app {

// Whether the user has approved the link yet; absent or null means "pending".
struct LinkResolveResp {
  std::optional<std::string> status{};
};

constexpr auto json_schema(core::JsonTag<LinkResolveResp>) {
  return core::json_record(
      "struct LinkResolveResp",
      core::json_optional("status", &LinkResolveResp::status, core::JsonAbsent::Null));
}

// The answer of link_start; the pending token stays in the process.
struct LinkStartResult {
  std::string code{};
  std::string approve_url{};
  std::optional<std::string> expires_at{};

  friend bool operator==(const LinkStartResult&, const LinkStartResult&) = default;
};

constexpr auto json_schema(core::JsonTag<LinkStartResult>) {
  return core::json_record(
      "struct LinkStartResult", core::json_required("code", &LinkStartResult::code),
      core::json_required("approveUrl", &LinkStartResult::approve_url),
      core::json_optional("expiresAt", &LinkStartResult::expires_at, core::JsonAbsent::Null));
}

// The answer of link_poll; `user` only with the status "authenticated".
struct LinkPollResult {
  std::string status{};
  std::optional<core::StoredUser> user{};

  friend bool operator==(const LinkPollResult&, const LinkPollResult&) = default;
};

constexpr auto json_schema(core::JsonTag<LinkPollResult>) {
  return core::json_record(
      "struct LinkPollResult", core::json_required("status", &LinkPollResult::status),
      core::json_optional("user", &LinkPollResult::user, core::JsonAbsent::Null));
}

inline constexpr std::string_view kLinkNoLongerActive =
    "This device-link request is no longer active";

// Asks the service for a new device link and keeps its pending token as the only one.
CommandAnswer link_start(AppState& state, std::string_view args_json);
// Asks whether the link of `code` was approved, and signs in once it was claimed.
CommandAnswer link_poll(AppState& state, std::string_view args_json);

}  // namespace pelmar::app
