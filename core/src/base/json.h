#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/json_source.h"
#include "base/json_text.h"
#include "base/json_value_source.h"
#include "base/result.h"

// The JSON layer: free values (`Json`, parse_json, write_json) and declared records
// (json_record.h) read strictly from text or from a parsed value and written in their
// declared field order.

namespace pelmar::core {

enum class JsonStyle {
  Compact,  // no white space at all
  Pretty,   // one member or element per line, two blanks per level, ": " after keys
};

// Neither form ends with a line break. Strings get the usual escapes (quotation mark,
// backslash, control characters); other characters are written as UTF-8, and invalid
// UTF-8 becomes U+FFFD instead of failing. `Json` objects come out with their keys in
// ascending byte order, `OrderedJson` ones in insertion order.
std::string write_json(const Json& value, JsonStyle style);
std::string write_json(const OrderedJson& value, JsonStyle style);

// Reads a T (a declared record, or any type with a JsonCodec) from text: the strict
// reader, whose messages end with the position; at most `max_values` values.
template <class T>
Result<T> read_record(std::string_view text, std::size_t max_values = kNoJsonValueLimit) {
  T out{};
  PELMAR_CHECK(read_json_text(
      text,
      [&out](JsonSource& source, const JsonToken& first) {
        return JsonCodec<T>::read(source, first, out);
      },
      max_values));
  return out;
}

// The same from a value already parsed (the last of repeated keys was kept there);
// messages carry no position. Constrained so that text never converts to a Json here.
template <class T, std::same_as<Json> V>
Result<T> read_record(const V& value) {
  T out{};
  PELMAR_CHECK(read_json_value(value, [&out](JsonSource& source, const JsonToken& first) {
    return JsonCodec<T>::read(source, first, out);
  }));
  return out;
}

template <class T>
OrderedJson to_json(const T& value) {
  return JsonCodec<T>::write(value);
}

template <class T>
std::string write_record(const T& value, JsonStyle style) {
  return write_json(to_json(value), style);
}

}  // namespace pelmar::core
