/*
 * Builds the errors for failed reads, with invalid_type() wording the token through describe() and
 * then going through error(), which appends the position that the concrete source gives in
 * where().
 */
#include "base/json_source.h"

namespace pelmar::core {
namespace {

// What a value is, in the words the reader's messages use.
std::string describe(const JsonToken& token) {
  switch (token.kind) {
    case JsonTokenKind::BeginObject:
      return "map";
    case JsonTokenKind::BeginArray:
      return "sequence";
    case JsonTokenKind::String:
      // Dumping through Json adds the quotes and escapes control characters, so the text stays on
      // one line of the message. The replace handler substitutes invalid UTF-8, where the default
      // one would throw.
      return "string " +
             Json(std::string(token.text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    case JsonTokenKind::Unsigned:
      return "integer `" + std::to_string(token.unsigned_value) + "`";
    case JsonTokenKind::Negative:
      return "integer `" + std::to_string(token.negative_value) + "`";
    case JsonTokenKind::Float:
      return "floating point `" + std::string(token.text) + "`";
    case JsonTokenKind::Bool:
      return token.bool_value ? "boolean `true`" : "boolean `false`";
    case JsonTokenKind::Null:
      return "null";
    case JsonTokenKind::EndObject:
    case JsonTokenKind::EndArray:
    case JsonTokenKind::Key:
      break;  // never the start of a value
  }
  return "unexpected token";
}

}  // namespace

CoreError JsonSource::error(std::string message) const {
  return CoreError::other(std::move(message) + where());
}

CoreError JsonSource::invalid_type(const JsonToken& got, std::string_view expected) const {
  return error("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

}  // namespace pelmar::core
