/*
 * Turns the service's account answer into the session's user record. The answer passes through
 * tolerant readers, where a field of the wrong type simply goes missing, and is then merged over
 * the record held so far. A failed token, request or identity check returns before the session is
 * touched, so the old record survives it. Saving comes after the merge, and the result is read
 * back from the client.
 */
#include "account_refresh.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "api/service_request.h"
#include "api/session.h"

namespace pelmar::app {
namespace {

constexpr std::string_view kAccountPath = "/api/me";

std::optional<std::string> string_at(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first character after an optional "+" must be a digit, and the number must use up the whole
// text: "+42" passes, while "", "+", "+-1" and "42x" fail. 18446744073709551616 fails too, one
// past what 64 bits hold.
bool is_decimal_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> decimal_text_at(const core::Json& object, const char* key) {
  std::optional<std::string> text = string_at(object, key);
  if (!text || !is_decimal_text(*text)) return std::nullopt;
  return text;
}

std::optional<core::StoredStorage> storage_of(const core::Json& account) {
  std::optional<std::string> used = decimal_text_at(account, "storageBytesUsed");
  if (!used || !account.is_object()) return std::nullopt;
  const auto capacity = account.find("capacityBytes");
  if (capacity == account.end()) return std::nullopt;
  // A null capacity is a valid answer and keeps the used figure alone, whereas a missing or
  // malformed capacity drops both figures.
  if (capacity->is_null()) return core::StoredStorage{.used_bytes = std::move(*used)};
  std::optional<std::string> ceiling = decimal_text_at(account, "capacityBytes");
  if (!ceiling) return std::nullopt;
  return core::StoredStorage{.used_bytes = std::move(*used), .capacity_bytes = std::move(ceiling)};
}

}  // namespace

AccountFields read_account_answer(const core::Json& answer) {
  // With {"user": {"email": "a"}, "plan": "pro"} the e-mail comes from the inner object and the
  // plan from the outer one. A "user" that is null still counts as wrapped, so only the outer plan
  // can then be found.
  const bool wrapped = answer.is_object() && answer.contains("user");
  const core::Json& account = wrapped ? answer.at("user") : answer;
  std::optional<std::string> plan = string_at(account, "plan");
  if (!plan) plan = string_at(answer, "plan");
  return AccountFields{
      .id = string_at(account, "id"),
      .email = string_at(account, "email"),
      .plan = std::move(plan),
      .subscription_plan = string_at(account, "subscriptionPlan"),
      .storage = storage_of(account),
  };
}

core::Result<core::StoredUser> refresh_account(core::ApiClient& client) {
  const std::string token = PELMAR_TRY(core::access_token(client, nullptr));
  const core::Json answer = PELMAR_TRY(
      core::request_json<core::Json>(client, nullptr, core::HttpMethod::Get, kAccountPath, token));
  AccountFields fields = read_account_answer(answer);
  // An id alone is not enough: {"id": "7"} ends here and the held record stays as it was.
  if (!fields.plan && !fields.email) {
    return core::CoreError::other("account response did not include an identity or plan");
  }

  client.with_session([&](core::SignInState& session) {
    // A copy, empty when no user is held, so a field missing on both sides stays absent. Holding
    // plan "free" and e-mail "a", an answer with only plan "pro" gives "pro" and "a", with no
    // storage.
    const core::StoredUser held = session.user.value_or(core::StoredUser{});
    session.user = core::StoredUser{
        .id = fields.id ? std::move(fields.id) : held.id,
        .email = fields.email ? std::move(fields.email) : held.email,
        .plan = fields.plan ? std::move(fields.plan) : held.plan,
        .subscription_plan = std::move(fields.subscription_plan),
        .storage = std::move(fields.storage),
    };
  });
  core::persist_session(client);

  std::optional<core::StoredUser> stored = core::current_user(client);
  if (!stored) return core::CoreError::other("account response could not be stored");
  return std::move(*stored);
}

}  // namespace pelmar::app
