#include "api/download_requests.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <utility>

#include "api/answer_secrets.h"
#include "api/resource_id.h"
#include "api/service_request.h"
#include "api/session.h"
#include "base/url.h"

namespace pelmar::core {
namespace {

constexpr std::string_view kIncomingPath = "/api/desktop/v1/incoming";
constexpr std::string_view kDesktopTransfersPath = "/api/desktop/v1/transfers/";
constexpr std::string_view kDownloadCreatePath = "/api/desktop/v1/downloads/create";
constexpr std::string_view kDownloadsPath = "/api/desktop/v1/downloads/";

// How often one manifest page is asked again after a 429, and after how long. The wait
// is a plain timer, not a cancellable one: whoever asked wants the manifest regardless.
constexpr int kManifestPageRetries = 3;
constexpr std::chrono::seconds kManifestRetryWait{30};

// For the requests that also work signed out: whatever keeps a token from being had
// (no sign-in, a refused or unreachable refresh) only means the request goes without.
std::optional<std::string> token_if_available(ApiClient& client, const CancelFlag* cancel) {
  auto token = access_token(client, cancel);
  if (!token) return std::nullopt;
  return std::move(token).value();
}

std::string live_path(std::string_view transfer_id) {
  return std::string(kDesktopTransfersPath) + std::string(transfer_id) + "/live";
}

// The query always asks for pages; a later page names the cursor the previous one gave.
std::string manifest_page_path(const std::string& encoded_download_id, bool renew,
                               const std::optional<std::string>& cursor) {
  std::vector<std::pair<std::string, std::string>> query{{"paged", "1"}};
  if (cursor) query.emplace_back("cursor", *cursor);
  return std::string(kDownloadsPath) + encoded_download_id + (renew ? "/renew?" : "/manifest?") +
         form_urlencode(query);
}

Result<Json> request_manifest_page(ApiClient& client, const CancelFlag* cancel,
                                   const std::string& path, bool renew) {
  const HttpMethod method = renew ? HttpMethod::Post : HttpMethod::Get;
  const std::optional<Json> body = renew ? std::optional<Json>(Json::object()) : std::nullopt;
  for (int retries = 0;; ++retries) {
    // Each attempt asks for a token anew: the wait may have outlived the last one.
    auto answer = request_json<SecretJsonAnswer>(client, cancel, method, path,
                                                 token_if_available(client, cancel), body);
    if (answer) return std::move(answer->value);
    const CoreError& error = answer.error();
    if (!error.is(CoreError::Kind::Api) || error.status() != 429 ||
        retries == kManifestPageRetries) {
      return std::move(answer).error();
    }
    client.clock().sleep_for(kManifestRetryWait);
  }
}

// The page is the value under "manifest" when the answer wraps it, else the answer.
Result<Manifest> read_manifest_page(const Json& answer) {
  const auto wrapped = answer.find("manifest");
  auto page = read_record<Manifest>(wrapped != answer.end() ? *wrapped : answer);
  if (!page) return CoreError::other("unexpected manifest response: " + page.error().text());
  return std::move(page).value();
}

}  // namespace

Result<IncomingPage> list_incoming_page(ApiClient& client, const CancelFlag* cancel,
                                        const std::optional<std::string>& cursor) {
  // Signed out is the answer even for a bad cursor: the token comes first.
  const std::string token = PELMAR_TRY(access_token(client, cancel));
  std::string path(kIncomingPath);
  if (cursor) {
    PELMAR_CHECK(check_resource_id(*cursor));
    path += "?cursor=" + *cursor;
  }
  return request_json<IncomingPage>(client, cancel, HttpMethod::Get, path, token);
}

Result<LivePackage> get_live_package(ApiClient& client, const CancelFlag* cancel,
                                     std::string_view package_id) {
  PELMAR_CHECK(check_resource_id(package_id));
  const std::string token = PELMAR_TRY(access_token(client, cancel));
  return request_json<LivePackage>(client, cancel, HttpMethod::Get, live_path(package_id), token);
}

Result<DownloadCreateResp> create_live_download(ApiClient& client, const CancelFlag* cancel,
                                                std::string_view transfer_id,
                                                const std::vector<std::string>& file_ids) {
  PELMAR_CHECK(check_resource_id(transfer_id));
  const std::string token = PELMAR_TRY(access_token(client, cancel));
  const Json body = {{"fileIds", file_ids}};
  return request_json<DownloadCreateResp>(client, cancel, HttpMethod::Post, live_path(transfer_id),
                                          token, body);
}

Result<DownloadCreateResp> create_download(ApiClient& client, const CancelFlag* cancel,
                                           const DownloadCreateRequest& request) {
  Json body = {{"pagedManifest", true}, {"slug", request.slug}};
  if (request.password) body["password"] = *request.password;
  if (request.handoff_token) body["handoffToken"] = *request.handoff_token;
  return request_json<DownloadCreateResp>(client, cancel, HttpMethod::Post, kDownloadCreatePath,
                                          token_if_available(client, cancel), body);
}

Result<Manifest> fetch_manifest(ApiClient& client, const CancelFlag* cancel,
                                std::string_view download_id, bool renew,
                                const PagingLimits& limits) {
  const std::string encoded_id = PELMAR_TRY(encode_path_segment(download_id));
  std::optional<Manifest> merged;
  std::optional<std::string> cursor;
  std::set<std::string> received_cursors;
  for (std::size_t pages = 0;; ++pages) {
    if (cancel != nullptr && cancel->is_cancelled()) return CoreError::cancelled();
    if (pages == limits.max_pages) {
      return CoreError::other("manifest has more than " + std::to_string(limits.max_pages) +
                              " pages");
    }
    const Json answer = PELMAR_TRY(request_manifest_page(
        client, cancel, manifest_page_path(encoded_id, renew, cursor), renew));
    Manifest page = PELMAR_TRY(read_manifest_page(answer));
    cursor = std::exchange(page.next_cursor, std::nullopt);
    const std::size_t held = merged ? merged->files.size() : 0;
    if (page.files.size() > limits.max_entries - held) {
      return CoreError::other("manifest has more than " + std::to_string(limits.max_entries) +
                              " files");
    }
    if (!merged) {
      merged = std::move(page);
    } else {
      merged->files.insert(merged->files.end(), std::make_move_iterator(page.files.begin()),
                           std::make_move_iterator(page.files.end()));
    }
    if (!cursor) {
      // Joining pages grew the list by doubling; it is kept for the whole download.
      merged->files.shrink_to_fit();
      return std::move(*merged);
    }
    // A service that loops would otherwise keep this call going for ever.
    if (!received_cursors.insert(*cursor).second) {
      return CoreError::other("server repeated a manifest cursor");
    }
  }
}

}  // namespace pelmar::core
