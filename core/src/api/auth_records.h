#pragma once

#include <optional>
#include <string>

#include "api/answer_secrets.h"
#include "base/json_record.h"

namespace pelmar::core {

// The account's storage figures, kept as the service sent them.
struct StoredStorage {
  std::string used_bytes{};
  std::optional<std::string> capacity_bytes{};

  friend bool operator==(const StoredStorage&, const StoredStorage&) = default;
};

constexpr auto json_schema(JsonTag<StoredStorage>) {
  return json_record(
      "struct StoredStorage", json_required("usedBytes", &StoredStorage::used_bytes),
      json_optional("capacityBytes", &StoredStorage::capacity_bytes, JsonAbsent::Null));
}

// The signed-in account, as the service describes it and as "auth.json" keeps it.
struct StoredUser {
  std::optional<std::string> id{};
  std::optional<std::string> email{};
  std::optional<std::string> plan{};
  std::optional<std::string> subscription_plan{};
  std::optional<StoredStorage> storage{};

  friend bool operator==(const StoredUser&, const StoredUser&) = default;
};

constexpr auto json_schema(JsonTag<StoredUser>) {
  return json_record(
      "struct StoredUser", json_optional("id", &StoredUser::id, JsonAbsent::Null),
      json_optional("email", &StoredUser::email, JsonAbsent::Null),
      json_optional("plan", &StoredUser::plan, JsonAbsent::Null),
      json_optional("subscriptionPlan", &StoredUser::subscription_plan, JsonAbsent::Null),
      json_optional("storage", &StoredUser::storage, JsonAbsent::Null));
}

// "auth.json": the server the sign-in belongs to, the account, and the refresh token
// when the credential store does not hold it.
struct AuthFile {
  std::optional<std::string> server_url{};
  std::optional<std::string> refresh_token{};
  std::optional<StoredUser> user{};

  friend bool operator==(const AuthFile&, const AuthFile&) = default;
};

constexpr auto json_schema(JsonTag<AuthFile>) {
  return json_record("struct AuthFile",
                     json_optional("serverUrl", &AuthFile::server_url, JsonAbsent::Null),
                     json_optional("refreshToken", &AuthFile::refresh_token, JsonAbsent::Null),
                     json_optional("user", &AuthFile::user, JsonAbsent::Null));
}

// "config.json": the configured server address.
struct ConfigFile {
  std::optional<std::string> server_url{};

  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

constexpr auto json_schema(JsonTag<ConfigFile>) {
  return json_record("struct ConfigFile",
                     json_optional("serverUrl", &ConfigFile::server_url, JsonAbsent::Null));
}

// The answer of every token exchange (refresh, e-mail sign-in, device-link sign-in).
struct AuthTokensResp {
  std::string access_token{};
  std::string refresh_token{};
  std::optional<std::string> expires_at{};
  std::optional<StoredUser> user{};
};

constexpr auto json_schema(JsonTag<AuthTokensResp>) {
  return json_record("struct AuthTokensResp",
                     json_required("accessToken", &AuthTokensResp::access_token),
                     json_required("refreshToken", &AuthTokensResp::refresh_token),
                     json_optional("expiresAt", &AuthTokensResp::expires_at, JsonAbsent::Null),
                     json_optional("user", &AuthTokensResp::user, JsonAbsent::Null));
}

template <>
inline constexpr bool kAnswerCarriesSecrets<AuthTokensResp> = true;

}  // namespace pelmar::core
