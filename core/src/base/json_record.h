#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_codec.h"
#include "base/json_source.h"
#include "base/result.h"

namespace pelmar::core {

// A record is declared once, next to its type and in its namespace, by a constexpr
// json_schema() overload; reading and writing are derived from that table:
//
//   constexpr auto json_schema(JsonTag<PartEtag>) {
//     return json_record("struct PartEtag",
//                        json_required("partNumber", &PartEtag::part_number),
//                        json_required("etag", &PartEtag::etag),
//                        json_optional("checksumCrc32", &PartEtag::checksum_crc32,
//                                      JsonAbsent::Omit)
//                            .aliases("checksumCRC32"));
//   }
//
// Reading accepts the object, or an array of the field values in declared order. In the
// object, keys are compared exactly, unlisted keys are skipped whatever their value, a
// listed key given twice (an alias counts as its main key) fails with "duplicate field
// `key`", and a required key that is absent with "missing field `key`", naming the
// main key. Writing gives the object with the fields in declared order.
// A field's codec defaults to JsonCodec of its member type; pass another one (such as
// LenientU64) as the helper's template argument: json_optional<LenientU64>(...).

template <class T>
struct JsonTag {};

enum class JsonFieldKind : std::uint8_t {
  Required,   // absent fails the read
  Optional,   // a std::optional member: absent and null both leave it empty
  Defaulted,  // absent keeps the member's initial value; null is refused like a wrong type
};

// How an empty optional field is written.
enum class JsonAbsent : std::uint8_t { Null, Omit };

inline constexpr std::size_t kMaxJsonAliases = 2;
inline constexpr std::size_t kMaxJsonFields = 64;

template <class T, class Member, class Codec, JsonFieldKind Kind>
struct JsonField {
  using Record = T;
  static constexpr JsonFieldKind kind = Kind;

  std::string_view key;
  Member T::*member;
  JsonAbsent absent = JsonAbsent::Null;
  std::array<std::string_view, kMaxJsonAliases> alias_names{};

  // Other keys that fill the same field.
  template <std::convertible_to<std::string_view>... Names>
  constexpr JsonField aliases(Names... names) const {
    static_assert(sizeof...(Names) <= kMaxJsonAliases);
    JsonField field = *this;
    field.alias_names = {std::string_view(names)...};
    return field;
  }

  Status read(JsonSource& source, const JsonToken& first, T& record) const {
    if constexpr (Kind == JsonFieldKind::Optional) {
      return Codec::read(source, first, (record.*member).emplace());
    } else {
      return Codec::read(source, first, record.*member);
    }
  }

  void write(const T& record, OrderedJson& out) const {
    const auto& value = record.*member;
    if constexpr (Kind == JsonFieldKind::Optional) {
      if (value) {
        out[std::string(key)] = Codec::write(*value);
      } else if (absent == JsonAbsent::Null) {
        out[std::string(key)] = nullptr;
      }
    } else {
      out[std::string(key)] = Codec::write(value);
    }
  }
};

namespace json_detail {
template <class Codec, class Value>
using CodecFor = std::conditional_t<std::is_void_v<Codec>, JsonCodec<Value>, Codec>;
}  // namespace json_detail

template <class Codec = void, class T, class V>
constexpr auto json_required(std::string_view key, V T::*member) {
  return JsonField<T, V, json_detail::CodecFor<Codec, V>, JsonFieldKind::Required>{key, member};
}

template <class Codec = void, class T, class V>
constexpr auto json_optional(std::string_view key, std::optional<V> T::*member, JsonAbsent absent) {
  return JsonField<T, std::optional<V>, json_detail::CodecFor<Codec, V>, JsonFieldKind::Optional>{
      key, member, absent};
}

template <class Codec = void, class T, class V>
constexpr auto json_defaulted(std::string_view key, V T::*member) {
  return JsonField<T, V, json_detail::CodecFor<Codec, V>, JsonFieldKind::Defaulted>{key, member};
}

template <class T, class... Fields>
struct JsonSchema {
  std::string_view name;  // as messages name the record, e.g. "struct TransferSettings"
  std::tuple<Fields...> fields;
  std::size_t min_array_length = sizeof...(Fields);

  // For records whose array form may stop early: the fields left out count as absent.
  constexpr JsonSchema with_min_array_length(std::size_t length) const {
    JsonSchema schema = *this;
    schema.min_array_length = length;
    return schema;
  }
};

template <class First, class... Rest>
constexpr auto json_record(std::string_view name, First first, Rest... rest) {
  using T = typename First::Record;
  static_assert((std::is_same_v<T, typename Rest::Record> && ...),
                "all fields of a record belong to one type");
  static_assert(1 + sizeof...(Rest) <= kMaxJsonFields);
  return JsonSchema<T, First, Rest...>{name, {first, rest...}};
}

template <class T>
concept JsonRecord = requires {
  json_schema(JsonTag<T>{});
};

// The type-erased table that the one generic reader works from.
struct JsonFieldEntry {
  std::string_view key;
  std::array<std::string_view, kMaxJsonAliases> aliases;
  JsonFieldKind kind;
  Status (*read)(JsonSource& source, const JsonToken& first, void* record);
};

struct JsonRecordTable {
  std::string_view name;
  std::span<const JsonFieldEntry> fields;
  std::size_t min_array_length;
};

Status read_json_record(JsonSource& source, const JsonToken& first, const JsonRecordTable& table,
                        void* record);

namespace json_detail {

template <class T>
inline constexpr auto kSchema = json_schema(JsonTag<T>{});

template <class T, std::size_t I>
Status read_field(JsonSource& source, const JsonToken& first, void* record) {
  return std::get<I>(kSchema<T>.fields).read(source, first, *static_cast<T*>(record));
}

template <class T, std::size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
  return std::array<JsonFieldEntry, sizeof...(I)>{JsonFieldEntry{
      std::get<I>(kSchema<T>.fields).key, std::get<I>(kSchema<T>.fields).alias_names,
      std::tuple_element_t<I, std::remove_cvref_t<decltype(kSchema<T>.fields)>>::kind,
      &read_field<T, I>}...};
}

template <class T>
inline constexpr auto kEntries =
    make_entries<T>(std::make_index_sequence<
                    std::tuple_size_v<std::remove_cvref_t<decltype(kSchema<T>.fields)>>>{});

template <class T>
inline constexpr JsonRecordTable kTable{kSchema<T>.name, kEntries<T>, kSchema<T>.min_array_length};

}  // namespace json_detail

template <JsonRecord T>
struct JsonCodec<T> {
  static Status read(JsonSource& source, const JsonToken& first, T& out) {
    return read_json_record(source, first, json_detail::kTable<T>, &out);
  }
  static OrderedJson write(const T& value) {
    OrderedJson out = OrderedJson::object();
    std::apply([&](const auto&... field) { (field.write(value, out), ...); },
               json_detail::kSchema<T>.fields);
    return out;
  }
};

}  // namespace pelmar::core
