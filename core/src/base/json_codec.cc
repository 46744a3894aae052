/*
 * Converts single JSON tokens into strings, booleans and range-checked integers. The integer
 * readers get their limits and type name from the caller, so one function serves all widths of a
 * signedness, and they share the helpers that word a refusal. LenientU64 accepts more kinds of
 * token, parsing text with parse_decimal_u64 and fractions with truncate_saturating. None of these
 * readers takes a further token from the source, and the output is assigned only on success.
 */
#include "base/json_codec.h"

#include <algorithm>

#include "base/text.h"

namespace pelmar::core {
namespace {

// A number too large for a 64-bit integer comes as a Float; it is still an integer to
// the reader of the message.
CoreError number_refused(const JsonSource& source, const JsonToken& token, std::string_view name) {
  // A Float token keeps the number as written, so its characters tell the two cases apart:
  // 18446744073709551616 is reported as an integer, while 2.0 and 1e30 go to invalid_type as
  // floating point.
  const bool integral = std::all_of(token.text.begin(), token.text.end(),
                                    [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  if (!integral) return source.invalid_type(token, name);
  return source.error("invalid value: integer `" + std::string(token.text) + "`, expected " +
                      std::string(name));
}

CoreError out_of_range(const JsonSource& source, const std::string& value, std::string_view name) {
  return source.error("invalid value: integer `" + value + "`, expected " + std::string(name));
}

// Decimal digits after an optional "+"; the reason for a refusal otherwise.
Result<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return CoreError::other("cannot parse integer from empty string");
  // Only one sign is dropped. A lone "+" leaves nothing and is refused below, and the second sign
  // of "++1" fails the digit check.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return CoreError::other("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return CoreError::other("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly 2^64-1 and passes, while digit 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return CoreError::other("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t truncate_saturating(double value) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(value > 0)) return 0;
  // The bound is 2^64, the first double past the range; converting it or anything larger to a
  // 64-bit integer would be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Status JsonCodec<std::string>::read(JsonSource& source, const JsonToken& first, std::string& out) {
  if (first.kind != JsonTokenKind::String) return source.invalid_type(first, "a string");
  // The text must be copied, as the token's view lasts only until the next call on the source.
  out.assign(first.text);
  return ok_status();
}

Status JsonCodec<bool>::read(JsonSource& source, const JsonToken& first, bool& out) {
  if (first.kind != JsonTokenKind::Bool) return source.invalid_type(first, "a boolean");
  out = first.bool_value;
  return ok_status();
}

namespace json_detail {

Result<std::uint64_t> read_unsigned(JsonSource& source, const JsonToken& first, std::uint64_t max,
                                    std::string_view name) {
  switch (first.kind) {
    case JsonTokenKind::Unsigned:
      if (first.unsigned_value <= max) return first.unsigned_value;
      return out_of_range(source, std::to_string(first.unsigned_value), name);
    case JsonTokenKind::Negative:
      return out_of_range(source, std::to_string(first.negative_value), name);
    case JsonTokenKind::Float:
      return number_refused(source, first, name);
    default:
      return source.invalid_type(first, name);
  }
}

Result<std::int64_t> read_signed(JsonSource& source, const JsonToken& first, std::int64_t min,
                                 std::int64_t max, std::string_view name) {
  switch (first.kind) {
    case JsonTokenKind::Unsigned:
      // The cast keeps the comparison unsigned, so values above the signed range are not misread
      // as negative. For an i8, max is 127, and 200 is refused as out of range.
      if (first.unsigned_value <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(first.unsigned_value);
      }
      return out_of_range(source, std::to_string(first.unsigned_value), name);
    case JsonTokenKind::Negative:
      // Only the lower limit needs checking, since this kind holds values below zero: for an i8,
      // -128 passes and -129 does not.
      if (first.negative_value >= min) return first.negative_value;
      return out_of_range(source, std::to_string(first.negative_value), name);
    case JsonTokenKind::Float:
      return number_refused(source, first, name);
    default:
      return source.invalid_type(first, name);
  }
}

}  // namespace json_detail

Status LenientU64::read(JsonSource& source, const JsonToken& first, std::uint64_t& out) {
  switch (first.kind) {
    case JsonTokenKind::Unsigned:
      out = first.unsigned_value;
      return ok_status();
    case JsonTokenKind::Negative:
      out = 0;
      return ok_status();
    case JsonTokenKind::Float:
      out = truncate_saturating(first.float_value);
      return ok_status();
    case JsonTokenKind::String: {
      auto value = parse_decimal_u64(trim_unicode_whitespace(first.text));
      if (!value) {
        return source.error("invalid u64 '" + std::string(first.text) +
                            "': " + value.error().text());
      }
      out = *value;
      return ok_status();
    }
    default:
      return source.error("data did not match any variant of untagged enum V");
  }
}

}  // namespace pelmar::core
