#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "service_state.h"

namespace pelmar::devservice {

// The receiving side: the account's incoming packages (transfers finalized with the
// account among the recipients, and live transfers sent into the account's upload
// links), download sessions for a package's files or for a shared slug, and their
// manifests, paged by RuntimeSettings::page_size. Manifest URLs are presigned GETs
// into the loopback storage and are signed afresh by every manifest and renewal.

Answer list_incoming(ServiceState& state, std::string_view bearer,
                     const std::optional<std::string>& cursor);
Answer live_package(ServiceState& state, std::string_view bearer, std::string_view transfer_id);
// At most 256 file ids per live download (400 "TOO_MANY_FILES" beyond).
Answer create_live_download(ServiceState& state, std::string_view bearer,
                            std::string_view transfer_id, const nlohmann::json& body);
// No sign-in needed: the slug (with the password or a handoff token when the transfer
// has a password) is the permission.
Answer create_download(ServiceState& state, const nlohmann::json& body);
// GET .../manifest and POST .../renew answer the same page with fresh URLs. Without
// `paged` the whole manifest comes in one answer.
Answer manifest_page(ServiceState& state, std::string_view download_id, bool paged,
                     const std::optional<std::string>& cursor);

// Admin operations (bodies as documented in fault_knobs.h).
Answer admin_create_handoff(ServiceState& state, const nlohmann::json& body);
Answer admin_expire_download(ServiceState& state, const nlohmann::json& body);

}  // namespace pelmar::devservice
