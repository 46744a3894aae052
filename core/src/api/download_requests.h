#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "api/download_records.h"
#include "api/incoming_records.h"
#include "base/cancel_flag.h"
#include "base/result.h"

namespace pelmar::core {

// The requests of the receiving side. The account's own lists (incoming pages, live
// packages, live downloads) need a sign-in: without an access token nothing is sent.
// Download creation and manifests work from a link alone, so they carry the token only
// when one can be had. Identifiers from the service travel in paths only after a check:
// transfer, package and cursor ids must be 1 to 128 of [A-Za-z0-9_-], download ids are
// percent-encoded as one segment; a refused id is Other "Invalid resource id." and
// nothing is sent. `cancel` is the calling task's flag, or nullptr outside a task (see
// service_wait).

// How far a paged list is followed. A service that keeps answering new cursors would
// otherwise be followed until memory runs out; the figures are far above any real list
// (see kListPaging), and a list that goes past one fails with a clear error.
struct PagingLimits {
  std::size_t max_pages = 0;
  std::size_t max_entries = 0;  // files of a manifest, packages of the incoming list
};
// A real transfer holds at most some tens of thousands of files, given in pages of a
// hundred or more; a million files in a hundred thousand pages is far past any, and the
// records of a million files still fit in about a gigabyte.
inline constexpr PagingLimits kListPaging{.max_pages = 100'000, .max_entries = 1'000'000};

// One page of the account's incoming packages; the first without a cursor.
Result<IncomingPage> list_incoming_page(ApiClient& client, const CancelFlag* cancel,
                                        const std::optional<std::string>& cursor);

// One incoming package, read again by its id.
Result<LivePackage> get_live_package(ApiClient& client, const CancelFlag* cancel,
                                     std::string_view package_id);

// A download session for the named files of an incoming package.
Result<DownloadCreateResp> create_live_download(ApiClient& client, const CancelFlag* cancel,
                                                std::string_view transfer_id,
                                                const std::vector<std::string>& file_ids);

// A download session for a shared transfer. The password and the handoff token (which
// stands in for the password) are sent only when the caller has them; an empty
// password is still a password.
struct DownloadCreateRequest {
  std::string slug;
  std::optional<std::string> password = std::nullopt;
  std::optional<std::string> handoff_token = std::nullopt;
};
Result<DownloadCreateResp> create_download(ApiClient& client, const CancelFlag* cancel,
                                           const DownloadCreateRequest& request);

// The whole manifest of a download session: every page from the first, files joined in
// page order, the first page's other fields, no next cursor. With `renew` the service
// is asked for fresh storage URLs. A 429 on a page is retried up to 3 times, each after
// 30 s on the client's clock; any other failure ends the fetch at once. `cancel` is
// also tested before every page (Cancelled); more pages or files than `limits` allow
// give Other "manifest has more than {N} pages" or "... files".
Result<Manifest> fetch_manifest(ApiClient& client, const CancelFlag* cancel,
                                std::string_view download_id, bool renew,
                                const PagingLimits& limits = kListPaging);

}  // namespace pelmar::core
