#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "service_state.h"

namespace pelmar::devservice {

// Transfers on the sending side: creation, file registration, finalization, watch
// sessions (live transfers kept open by heartbeats) and upload links. Requests of a
// transfer's upload plane carry its sender token instead of an account token.

Answer create_transfer(ServiceState& state, std::string_view bearer, const nlohmann::json& body);
Answer register_file(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                     const nlohmann::json& body);
Answer finalize_transfer(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                         const nlohmann::json& body);
Answer create_watch_session(ServiceState& state, std::string_view bearer,
                            const nlohmann::json& body);
// `link_id`: the 48 hexadecimal digits of an upload link, in either case.
Answer create_link_watch_session(ServiceState& state, std::string_view link_id,
                                 const nlohmann::json& body);
Answer session_action(ServiceState& state, std::string_view bearer, std::string_view transfer_id,
                      const nlohmann::json& body);

// The transfer a sender token authorises: Api 401 "INVALID_SENDER_TOKEN" for an
// unknown token, 403 "TRANSFER_MISMATCH" when `path_transfer_id` names another
// transfer, 410 "TRANSFER_EXPIRED" once the transfer has expired.
core::Result<Transfer*> require_sender(Records& records, std::string_view bearer,
                                       std::optional<std::string_view> path_transfer_id,
                                       TimePoint now);

// Admin operations (bodies as documented in fault_knobs.h).
Answer admin_create_upload_link(ServiceState& state, const nlohmann::json& body);
Answer admin_expire_watch_session(ServiceState& state, const nlohmann::json& body);
Answer admin_list_transfers(ServiceState& state);

}  // namespace pelmar::devservice
