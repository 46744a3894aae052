#pragma once

#include <concepts>
#include <iterator>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_source.h"
#include "base/result.h"

namespace pelmar::core {

// How one C++ type travels as JSON: `read` takes the value starting at its first token
// and refuses any other JSON type; `write` gives the value as a DOM. Defined here for
// strings, booleans, integers, vectors, string-keyed maps and free Json values;
// json_record.h adds declared records.
template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static Status read(JsonSource& source, const JsonToken& first, std::string& out);
  static OrderedJson write(const std::string& value) { return value; }
};

template <>
struct JsonCodec<bool> {
  static Status read(JsonSource& source, const JsonToken& first, bool& out);
  static OrderedJson write(bool value) { return value; }
};

namespace json_detail {

// A JSON integer within [0, max] or [min, max]; a negative, fractional or too large
// number is refused naming the type (`name`, e.g. "u32").
Result<std::uint64_t> read_unsigned(JsonSource& source, const JsonToken& first, std::uint64_t max,
                                    std::string_view name);
Result<std::int64_t> read_signed(JsonSource& source, const JsonToken& first, std::int64_t min,
                                 std::int64_t max, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

}  // namespace json_detail

template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= 8;

template <JsonInteger T>
struct JsonCodec<T> {
  static Status read(JsonSource& source, const JsonToken& first, T& out) {
    using Limits = std::numeric_limits<T>;
    constexpr std::string_view kName = json_detail::integer_name<T>();
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<T>(
          PELMAR_TRY(json_detail::read_unsigned(source, first, Limits::max(), kName)));
    } else {
      out = static_cast<T>(
          PELMAR_TRY(json_detail::read_signed(source, first, Limits::min(), Limits::max(), kName)));
    }
    return ok_status();
  }
  static OrderedJson write(T value) { return value; }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static Status read(JsonSource& source, const JsonToken& first, std::vector<T>& out) {
    if (first.kind != JsonTokenKind::BeginArray) return source.invalid_type(first, "a sequence");
    for (JsonToken token = source.next(); token.kind != JsonTokenKind::EndArray;
         token = source.next()) {
      T element{};
      PELMAR_CHECK(JsonCodec<T>::read(source, token, element));
      out.push_back(std::move(element));
    }
    return ok_status();
  }
  static OrderedJson write(const std::vector<T>& values) {
    OrderedJson out = OrderedJson::array();
    for (const T& value : values) out.push_back(JsonCodec<T>::write(value));
    return out;
  }
};

// A JSON array read as a set: repeated elements collapse into one; written in the
// set's order.
template <class T>
struct JsonCodec<std::set<T>> {
  static Status read(JsonSource& source, const JsonToken& first, std::set<T>& out) {
    std::vector<T> elements;
    PELMAR_CHECK(JsonCodec<std::vector<T>>::read(source, first, elements));
    out.insert(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
    return ok_status();
  }
  static OrderedJson write(const std::set<T>& values) {
    OrderedJson out = OrderedJson::array();
    for (const T& value : values) out.push_back(JsonCodec<T>::write(value));
    return out;
  }
};

// A JSON object with free names (headers, for instance); of a name given twice the last
// value wins.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static Status read(JsonSource& source, const JsonToken& first, std::map<std::string, T>& out) {
    if (first.kind != JsonTokenKind::BeginObject) return source.invalid_type(first, "a map");
    for (JsonToken token = source.next(); token.kind != JsonTokenKind::EndObject;
         token = source.next()) {
      std::string name(token.text);
      T value{};
      PELMAR_CHECK(JsonCodec<T>::read(source, source.next(), value));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return ok_status();
  }
  static OrderedJson write(const std::map<std::string, T>& values) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [name, value] : values) out[name] = JsonCodec<T>::write(value);
    return out;
  }
};

// Any JSON value, kept as read (a repeated key keeps its last value).
template <>
struct JsonCodec<Json> {
  static Status read(JsonSource& source, const JsonToken& first, Json& out) {
    out = source.take_rest(first);
    return ok_status();
  }
  static OrderedJson write(const Json& value) { return OrderedJson(value); }
};

// Sizes and counts in service answers, which come as numbers or as decimal strings: a
// JSON integer as it is; a string, trimmed of Unicode white space, as an optional "+"
// and decimal digits ("invalid u64 '<string as received>': <reason>" otherwise); any
// other number truncated toward zero and saturated to [0, 2^64-1]; anything else fails
// with "data did not match any variant of untagged enum V". Use it as the codec of a
// u64 field.
struct LenientU64 {
  static Status read(JsonSource& source, const JsonToken& first, std::uint64_t& out);
  static OrderedJson write(std::uint64_t value) { return value; }
};

}  // namespace pelmar::core
