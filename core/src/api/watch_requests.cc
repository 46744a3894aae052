/*
 * Opens watch sessions and sends actions to them. A session is created either through an upload
 * link, whose address is first checked against the configured server and turned into a service
 * path, or through the account's access token. The WatchSession that comes back supplies the
 * transfer id and sender token session_action needs.
 */
#include "api/watch_requests.h"

#include <algorithm>

#include "api/answer_secrets.h"
#include "api/resource_id.h"
#include "api/service_request.h"
#include "api/session.h"
#include "base/url.h"
#include "base/uuid.h"

namespace pelmar::core {
namespace {

constexpr std::string_view kUploadLinkPrefix = "/u/";
constexpr std::size_t kUploadLinkIdLength = 48;
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool same_origin(const Url& a, const Url& b) {
  // All of these must match, so an http link is refused for an https server even on the same host.
  return a.scheme() == b.scheme() && a.host_kind() == b.host_kind() && a.host() == b.host() &&
         a.port() == b.port();
}

// The service path of an upload link: "/api/u/" and the link's 48 hexadecimal digits
// as written. The link must point at the configured server, so it is never sent
// anywhere else.
Result<std::string> upload_link_path(ApiClient& client, std::string_view link) {
  const CoreError invalid = CoreError::other("Invalid upload link.");
  const Result<Url> url = Url::parse(link);
  if (!url) return invalid;
  const Result<Url> server = Url::parse(server_url(client));
  // Origin is tested before the path, so a malformed link to another server gets this message. A
  // server address that doesn't parse gets it too.
  if (!server || !same_origin(*url, *server)) {
    return CoreError::other("The upload link must belong to the selected server.");
  }
  const std::string& path = url->path();
  // The length test comes first and keeps the iterator below within the string. The path must be
  // exactly 3 + 48 = 51 characters, so a trailing slash is refused.
  if (path.size() != kUploadLinkPrefix.size() + kUploadLinkIdLength ||
      !path.starts_with(kUploadLinkPrefix) ||
      !std::all_of(path.begin() + kUploadLinkPrefix.size(), path.end(), is_hex_digit)) {
    return invalid;
  }
  // Only the path is carried over; a query or fragment on the link is dropped.
  return "/api" + path;
}

}  // namespace

Result<WatchSession> create_watch_session(ApiClient& client, const CancelFlag* cancel,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& password,
                                          std::uint32_t grace_seconds,
                                          const std::optional<std::string>& upload_link) {
  // An absent text is sent as an explicit null, so both keys are always in the body; an empty
  // string stays an empty string.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  const Json body = {{"creationRequestId", new_uuid_v4()},
                     {"password", text_or_null(password)},
                     {"title", text_or_null(title)},
                     {"watchGraceSeconds", grace_seconds},
                     {"watchSession", true}};
  if (upload_link) {
    const std::string path = PELMAR_TRY(upload_link_path(client, *upload_link));
    return request_json<WatchSession>(client, cancel, HttpMethod::Post, path, std::nullopt, body);
  }
  // Fetched only on this branch, so opening a session through a link needs no signed-in account.
  std::string token = PELMAR_TRY(access_token(client, cancel));
  return request_json<WatchSession>(client, cancel, HttpMethod::Post,
                                    "/api/desktop/v1/watch-sessions", std::move(token), body);
}

Result<Json> session_action(ApiClient& client, const CancelFlag* cancel,
                            const WatchSession& session, std::string_view action) {
  // The id goes into the path below without encoding, which holds only because this check limits
  // its characters.
  PELMAR_CHECK(check_resource_id(session.transfer_id));
  const Json body = {{"action", action}};
  // Requested as SecretJsonAnswer and unwrapped on return: the caller receives bare Json, without
  // the wrapper type.
  SecretJsonAnswer answer = PELMAR_TRY(request_json<SecretJsonAnswer>(
      client, cancel, HttpMethod::Post, "/api/transfers/" + session.transfer_id + "/session",
      session.sender_token, body));
  return std::move(answer.value);
}

}  // namespace pelmar::core
