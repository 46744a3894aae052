#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/answer_secrets.h"
#include "api/api_client.h"
#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

// A live transfer kept open by heartbeats: its identity and the token that authorises
// its session actions and uploads.
struct WatchSession {
  std::string transfer_id;
  std::string sender_token;
  std::optional<std::string> slug{};

  friend bool operator==(const WatchSession&, const WatchSession&) = default;
};

constexpr auto json_schema(JsonTag<WatchSession>) {
  return json_record("struct WatchSession", json_required("transferId", &WatchSession::transfer_id),
                     json_required("senderToken", &WatchSession::sender_token),
                     json_optional("slug", &WatchSession::slug, JsonAbsent::Null));
}

template <>
inline constexpr bool kAnswerCarriesSecrets<WatchSession> = true;

// Opens a live transfer. Without `upload_link` it belongs to the signed-in account
// (the access token is required; its failure is returned and nothing is sent). With
// one, it opens inside that upload link of the configured server, without any
// Authorization header; a link that is no URL, or whose path is not "/u/" and 48
// hexadecimal digits, is Other "Invalid upload link.", and one of another origin is
// Other "The upload link must belong to the selected server.", both before sending.
// Every call carries a fresh creationRequestId. `cancel` (the task's flag, or nullptr
// for a request that must run to its end) as for every service request
// (service_wait).
Result<WatchSession> create_watch_session(ApiClient& client, const CancelFlag* cancel,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& password,
                                          std::uint32_t grace_seconds,
                                          const std::optional<std::string>& upload_link);

// Sends an action ("heartbeat", "close") for the session's transfer with its sender
// token, and answers the service's JSON as it came. A transferId that is not 1 to 128
// of [A-Za-z0-9_-] is Other "Invalid resource id." and nothing is sent.
Result<Json> session_action(ApiClient& client, const CancelFlag* cancel,
                            const WatchSession& session, std::string_view action);

}  // namespace pelmar::core
