#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace pelmar::core {

// Free JSON values: `Json` keeps object keys in ascending byte order (free maps, request
// bodies), `OrderedJson` keeps insertion order (records written in declared order).
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonTokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Unsigned,  // a JSON integer from 0 to 2^64-1
  Negative,  // a negative JSON integer that fits 64 bits
  Float,     // any other JSON number (fraction, exponent, or too large for an integer)
  Bool,
  Null,
};

// One step of a JSON value as the record readers see it. The text stays valid until
// the next call on the source that produced it.
struct JsonToken {
  JsonTokenKind kind = JsonTokenKind::Null;
  std::string_view text;  // Key and String: the text; Float: the number as written
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  bool bool_value = false;

  // Null, or a token that carries nothing (begin and end of containers).
  static JsonToken plain(JsonTokenKind kind) { return with_kind(kind); }
  // Key or String.
  static JsonToken textual(JsonTokenKind kind, std::string_view text) {
    JsonToken token = with_kind(kind);
    token.text = text;
    return token;
  }
  static JsonToken boolean(bool value) {
    JsonToken token = with_kind(JsonTokenKind::Bool);
    token.bool_value = value;
    return token;
  }
  static JsonToken unsigned_integer(std::uint64_t value) {
    JsonToken token = with_kind(JsonTokenKind::Unsigned);
    token.unsigned_value = value;
    return token;
  }
  // Unsigned when not negative ("-0", or a signed value built in code).
  static JsonToken signed_integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    JsonToken token = with_kind(JsonTokenKind::Negative);
    token.negative_value = value;
    return token;
  }
  static JsonToken floating(double value, std::string_view written) {
    JsonToken token = with_kind(JsonTokenKind::Float);
    token.float_value = value;
    token.text = written;
    return token;
  }

 private:
  static JsonToken with_kind(JsonTokenKind kind) {
    JsonToken token;
    token.kind = kind;
    return token;
  }
};

// A JSON value read token by token, from text (with positions for messages) or from an
// already parsed Json. Readers take the first token of a value with next() and then
// either consume the rest of it themselves or, straight away, hand that first token to
// skip_rest() or take_rest().
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  virtual JsonToken next() = 0;
  // The rest of the value that starts with `first` (nothing more for a scalar).
  virtual void skip_rest(const JsonToken& first) = 0;
  virtual Json take_rest(const JsonToken& first) = 0;

  // A read failure at the current position: the message, then " at line L column C"
  // when reading text.
  CoreError error(std::string message) const;
  // "invalid type: <what the token is>, expected <expected>" at the current position.
  CoreError invalid_type(const JsonToken& got, std::string_view expected) const;

 protected:
  virtual std::string where() const = 0;
};

// Reads one whole value from a source, starting with its first token.
using JsonReadFn = std::function<Status(JsonSource& source, const JsonToken& first)>;

}  // namespace pelmar::core
