/*
 * Turns request bodies and headers into typed values or a 400 refusal. Handlers first get a JSON
 * object from parse_body_object(), then pass it to the field readers, which treat null like an
 * absent field.
 */
#include "request_fields.h"

#include <charconv>

#include "answer.h"

namespace pelmar::devservice {
namespace {

core::CoreError invalid_field(std::string_view key) {
  return refusal(400, "INVALID_FIELD", "invalid value for " + std::string(key));
}

}  // namespace

core::Result<nlohmann::json> parse_body_object(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return refusal(400, "INVALID_JSON", "the request body must be a JSON object");
  }
  return value;
}

core::Result<std::optional<std::string>> optional_text(const nlohmann::json& body,
                                                       std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_field(key);
  return std::optional<std::string>(it->get<std::string>());
}

core::Result<std::string> required_text(const nlohmann::json& body, std::string_view key) {
  std::optional<std::string> text = PELMAR_TRY(optional_text(body, key));
  if (!text) return refusal(400, "MISSING_FIELD", "missing field " + std::string(key));
  return std::move(*text);
}

core::Result<std::uint64_t> required_size(const nlohmann::json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return refusal(400, "MISSING_FIELD", "missing field " + std::string(key));
  }
  // Negative numbers and fractions such as -1 or 1.5 are neither unsigned nor strings, so the next
  // line refuses them.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return invalid_field(key);
  const std::string& text = it->get_ref<const std::string&>();
  std::uint64_t value = 0;
  // from_chars() accepts no leading space or plus sign and reports overflow. It stops at the first
  // non-digit, so "12x" parses as 12 but fails the check that `end` reached the end of the text.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return invalid_field(key);
  }
  return value;
}

std::string bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The match is exact, including case and the single space.
  if (!authorization.starts_with(kScheme)) return {};
  return std::string(authorization.substr(kScheme.size()));
}

}  // namespace pelmar::devservice
