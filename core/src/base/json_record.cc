/*
 * Reads any declared record through its type-erased field table, so this code needs no knowledge
 * of the record's type. An object is matched by key and an array by position, but both routes mark
 * fields in a bitset, store values through read_field_value and end with check_missing. Fields are
 * written as they are read, so a failure can leave the record partly filled.
 */
#include "base/json_record.h"

#include <bitset>

namespace pelmar::core {
namespace {

using Seen = std::bitset<kMaxJsonFields>;

constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);

std::size_t find_field(const JsonRecordTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const JsonFieldEntry& field = table.fields[i];
    if (field.key == key) return i;
    for (std::string_view alias : field.aliases) {
      // Unused alias slots are empty strings; skipping them keeps an empty key in the message from
      // matching a field.
      if (!alias.empty() && alias == key) return i;
    }
  }
  return kUnlisted;
}

Status read_field_value(JsonSource& source, const JsonToken& first, const JsonFieldEntry& field,
                        void* record) {
  // Handled before the field's reader is called, because that reader creates the optional's value
  // first and would then pass null to a codec.
  if (first.kind == JsonTokenKind::Null && field.kind == JsonFieldKind::Optional) {
    return ok_status();
  }
  return field.read(source, first, record);
}

Status check_missing(const JsonSource& source, const JsonRecordTable& table, const Seen& seen) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const JsonFieldEntry& field = table.fields[i];
    if (!seen[i] && field.kind == JsonFieldKind::Required) {
      return source.error("missing field `" + std::string(field.key) + "`");
    }
  }
  return ok_status();
}

Status read_object(JsonSource& source, const JsonRecordTable& table, void* record) {
  Seen seen;
  for (JsonToken key = source.next(); key.kind != JsonTokenKind::EndObject; key = source.next()) {
    const std::size_t index = find_field(table, key.text);
    if (index == kUnlisted) {
      // The skipped value must be consumed whole, or the loop would take its inner tokens for keys
      // of this object.
      source.skip_rest(source.next());
      continue;
    }
    const JsonFieldEntry& field = table.fields[index];
    if (seen[index]) return source.error("duplicate field `" + std::string(field.key) + "`");
    // The mark belongs to the field's index, so a key and its alias share it, and a null value
    // counts as given.
    seen[index] = true;
    PELMAR_CHECK(read_field_value(source, source.next(), field, record));
  }
  return check_missing(source, table, seen);
}

std::string expected_length(const JsonRecordTable& table) {
  const std::string all = std::to_string(table.fields.size());
  // With five fields and a minimum of three, the count reads "3 to 5"; when the two are equal, it
  // is just "5".
  const std::string count = table.min_array_length == table.fields.size()
                                ? all
                                : std::to_string(table.min_array_length) + " to " + all;
  return std::string(table.name) + " with " + count + " elements";
}

Status read_array(JsonSource& source, const JsonRecordTable& table, void* record) {
  Seen seen;
  std::size_t length = 0;
  for (JsonToken token = source.next(); token.kind != JsonTokenKind::EndArray;
       token = source.next(), ++length) {
    if (length < table.fields.size()) {
      seen[length] = true;
      PELMAR_CHECK(read_field_value(source, token, table.fields[length], record));
    } else {
      // Surplus elements are still consumed, so that the error can give the full length: five
      // elements for three fields report "invalid length 5".
      source.skip_rest(token);
    }
  }
  if (length < table.min_array_length || length > table.fields.size()) {
    return source.error("invalid length " + std::to_string(length) + ", expected " +
                        expected_length(table));
  }
  // A length within the limits is not enough: when the minimum is lowered, a required field may
  // lie beyond the last element given.
  return check_missing(source, table, seen);
}

}  // namespace

// The record must be of the type the table was built for, since each field's reader casts the
// pointer back without a check.
Status read_json_record(JsonSource& source, const JsonToken& first, const JsonRecordTable& table,
                        void* record) {
  switch (first.kind) {
    case JsonTokenKind::BeginObject:
      return read_object(source, table, record);
    case JsonTokenKind::BeginArray:
      return read_array(source, table, record);
    default:
      return source.invalid_type(first, table.name);
  }
}

}  // namespace pelmar::core
