#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "service_state.h"

namespace pelmar::devservice {

// The per-file upload plane: initialisation (with the plan of upload_plan.h and
// presigned PUT URLs into the loopback storage), status, part signing, completion and
// abort. Every request carries the transfer's sender token. The desktop route names
// the transfer in the init body (`path_transfer_id` none); the web route in the path.

Answer init_upload(ServiceState& state, std::string_view bearer,
                   std::optional<std::string_view> path_transfer_id, const nlohmann::json& body);
Answer upload_status(ServiceState& state, std::string_view bearer,
                     std::optional<std::string_view> path_transfer_id, std::string_view upload_id);
Answer sign_parts(ServiceState& state, std::string_view bearer,
                  std::optional<std::string_view> path_transfer_id, std::string_view upload_id,
                  const nlohmann::json& body);
Answer complete_upload(ServiceState& state, std::string_view bearer,
                       std::optional<std::string_view> path_transfer_id, std::string_view upload_id,
                       const nlohmann::json& body);
Answer abort_upload(ServiceState& state, std::string_view bearer,
                    std::optional<std::string_view> path_transfer_id, std::string_view upload_id);

}  // namespace pelmar::devservice
