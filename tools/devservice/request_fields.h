#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pelmar::devservice {

// Readers of request bodies. Every refusal is Api 400: "INVALID_JSON" for a body
// that is not one JSON object, "MISSING_FIELD" and "INVALID_FIELD" naming the key.

core::Result<nlohmann::json> parse_body_object(std::string_view body);

// Absent and null give none; a string its value; anything else INVALID_FIELD.
core::Result<std::optional<std::string>> optional_text(const nlohmann::json& body,
                                                       std::string_view key);
core::Result<std::string> required_text(const nlohmann::json& body, std::string_view key);

// A byte count sent as a JSON number or as a string of decimal digits.
core::Result<std::uint64_t> required_size(const nlohmann::json& body, std::string_view key);

// The token of an "Authorization: Bearer X" header; empty when there is none.
std::string bearer_token(std::string_view authorization);

}  // namespace pelmar::devservice
