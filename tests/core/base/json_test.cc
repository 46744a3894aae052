/*
 * Exercises JSON in both directions: text or parsed values into records described by a schema, and
 * records or free values back into text. Reading goes through read_record, which takes either text
 * or a value such as parse_json returns, and several tests run both routes to show that they
 * agree. Failures are compared as messages, which error_of extracts so that success and failure
 * fit in the same table column. Two sample records, one with just the required fields and one with
 * all fields set, serve as expected results of reading and as input for writing.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace pelmar::core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Has required fields only, so its array form has a single valid length, 2: ["h",80] is read,
// ["h"] is refused.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The first argument is the name that messages use, as in "expected struct Endpoint". The order of
// the fields is their order in the array form and in written text.
constexpr auto json_schema(JsonTag<Endpoint>) {
  return json_record("struct Endpoint", json_required("host", &Endpoint::host),
                     json_required("port", &Endpoint::port));
}

// One field of every kind the records of the program use.
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  // Starts at 7 and not at 0, so that a default kept for a missing key can be told from a field
  // that was zeroed.
  std::uint64_t total = 7;
  std::optional<std::string> note;
  // Read through LenientU64, so "5" and 5 both give 5; it is written back as a number.
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  bool closed = false;
  std::optional<Endpoint> endpoint;
  // Takes a value of any shape. A JSON null reads as absent, but 0 is a value and stays present.
  std::optional<Json> extra;
  std::map<std::string, std::string> headers;

  // Memberwise comparison lets one EXPECT_EQ cover the whole record, including fields that a row
  // does not mention and that must have kept their defaults.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order of the ten fields is fixed by the tests: it gives each element of the array form its
// meaning and sets the order of written keys. The minimum length of 2 covers id and count, the
// required fields, which therefore have to come first; the array form may leave out any number of
// the fields after them. The alias sampleId is accepted when reading, while writing uses id.
constexpr auto json_schema(JsonTag<Sample>) {
  // A required key must be there. A defaulted one may be missing but may not be null, so
  // "tags":null is refused. An optional one may be missing or null, with the same result.
  // JsonAbsent matters for writing: an absent note comes out as null, an absent size, endpoint or
  // extra is left out.
  return json_record(
             "struct Sample", json_required("id", &Sample::id).aliases("sampleId"),
             json_required("count", &Sample::count), json_defaulted("total", &Sample::total),
             json_optional("note", &Sample::note, JsonAbsent::Null),
             json_optional<LenientU64>("size", &Sample::size, JsonAbsent::Omit),
             json_defaulted("tags", &Sample::tags), json_defaulted("closed", &Sample::closed),
             json_optional("endpoint", &Sample::endpoint, JsonAbsent::Omit),
             json_optional("extra", &Sample::extra, JsonAbsent::Omit),
             json_defaulted("headers", &Sample::headers))
      .with_min_array_length(2);
}

// GoogleTest picks this up when a comparison fails and so prints the record as JSON; without it
// the message would show raw bytes.
void PrintTo(const Sample& sample, std::ostream* out) {
  *out << write_record(sample, JsonStyle::Compact);
}

// Sets the two required fields and leaves the others at their member initialisers, so it is what a
// reader must return for input that holds nothing else.
Sample minimal() {
  Sample sample;
  sample.id = "a";
  sample.count = 1;
  return sample;
}

// Gives the fields other than id and count values that differ from their defaults, so that one
// that is skipped when reading or writing shows up in the comparison.
Sample full() {
  Sample sample = minimal();
  sample.total = 2;
  sample.note = "n";
  sample.size = 5;
  sample.tags = {"t", "u"};
  sample.closed = true;
  sample.endpoint = Endpoint{"h", 80};
  sample.extra = Json{{"k", Json::array({1, nullptr})}};
  sample.headers = {{"x", "y"}};
  return sample;
}

template <class T>
std::string error_of(const Result<T>& result) {
  if (result.ok()) return "ok";
  // A non-fatal check, because the fatal kind returns without a value and cannot be used in a
  // function that returns one. The text is still returned, so the caller's comparison reports it
  // too.
  EXPECT_TRUE(result.error().is(CoreError::Kind::Other));
  return result.error().text();
}

TEST(JsonRecordTest, ReadsAcceptedForms) {
  struct Case {
    const char* name;
    std::string input;
    Sample want;
  };
  // Equal to minimal(), because the record keeps no trace of which name filled the field.
  Sample aliased = minimal();
  Sample nested = minimal();
  nested.endpoint = Endpoint{"h", 1};
  Sample widths = minimal();
  widths.count = 4294967295;
  widths.total = kU64Max;
  Sample last_header = minimal();
  last_header.headers = {{"h", "2"}};
  Sample last_extra = minimal();
  last_extra.extra = Json{{"k", 2}};
  // An empty string and a zero must end up as present values. Taking them for absence would make
  // this equal to minimal().
  Sample kept_falsy = minimal();
  kept_falsy.extra = Json(0);
  kept_falsy.note = "";
  // "Id" differs from a listed key only in case and is skipped like other unlisted keys. Listed
  // names inside a skipped value, such as the id within "x", must not reach the record. In the
  // array row with two nulls the third element is 7, the default of total, so the result still
  // equals minimal().
  const Case cases[] = {
      {"required only", R"({"id":"a","count":1})", minimal()},
      {"alias fills its field", R"({"sampleId":"a","count":1})", aliased},
      {"every field", R"({"id":"a","count":1,"total":2,"note":"n","size":"5","tags":["t","u"],
        "closed":true,"endpoint":{"host":"h","port":80},"extra":{"k":[1,null]},
        "headers":{"x":"y"}})",
       full()},
      {"keys in any order", R"({"headers":{"x":"y"},"extra":{"k":[1,null]},"closed":true,
        "endpoint":{"port":80,"host":"h"},"tags":["t","u"],"size":5,"note":"n","total":2,
        "count":1,"id":"a"})",
       full()},
      {"null optionals are absent",
       R"({"id":"a","count":1,"note":null,"size":null,"endpoint":null,"extra":null})", minimal()},
      {"empty and zero values are present", R"({"id":"a","count":1,"note":"","extra":0})",
       kept_falsy},
      {"unlisted keys skipped at every level",
       R"({"x":{"id":1,"y":[{"count":"z"}]},"id":"a","Id":5,"count":1,"u":null,
        "endpoint":{"host":"h","deep":{"port":[1,{}]},"port":1,"host2":"i"}})",
       nested},
      {"unlisted key repeated", R"({"u":1,"id":"a","u":2,"count":1})", minimal()},
      {"widest integers", R"({"id":"a","count":4294967295,"total":18446744073709551615})", widths},
      {"white space around", " \n\t{\"id\":\"a\",\"count\":1}\r\n ", minimal()},
      {"array form, every field",
       R"(["a",1,2,"n","5",["t","u"],true,["h",80],{"k":[1,null]},{"x":"y"}])", full()},
      {"array form, trailing fields left out", R"(["a",1])", minimal()},
      {"array form, null optionals", R"(["a",1,7,null,null])", minimal()},
      {"map keeps the last of a repeated name",
       R"({"id":"a","count":1,"headers":{"h":"1","h":"2"}})", last_header},
      {"free value keeps the last of a repeated key",
       R"({"id":"a","count":1,"extra":{"k":1,"k":2}})", last_extra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from_text = read_record<Sample>(c.input);
    // Fatal, so that the record is not dereferenced after a failure; comparing with "ok" puts the
    // error message into the test output.
    ASSERT_EQ(error_of(from_text), "ok");
    EXPECT_EQ(*from_text, c.want);

    // The same document parsed first reads the same (it repeats no listed key).
    const auto parsed = parse_json(c.input);
    ASSERT_EQ(error_of(parsed), "ok");
    // This route works from a value that holds no positions and has no order of keys to rely on,
    // yet it must fill the same fields.
    const auto from_value = read_record<Sample>(*parsed);
    ASSERT_EQ(error_of(from_value), "ok");
    EXPECT_EQ(*from_value, c.want);
  }
}

TEST(JsonRecordTest, RefusesWithPositionedMessages) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The column is that of the last byte read when the problem is found, counted from 1. In the
  // first row the second "id" takes columns 11 to 14, so the error is at 14. A missing field is
  // known only at the closing brace, column 11 of {"count":1}. An array that is too long is
  // counted to its end, so the message can give the real length, 11. A line break starts the
  // column count again.
  const Case cases[] = {
      {"key repeated", R"({"id":"a","id":"b","count":1})",
       "duplicate field `id` at line 1 column 14"},
      {"key and its alias", R"({"sampleId":"a","id":"b","count":1})",
       "duplicate field `id` at line 1 column 20"},
      {"repeated key of a nested record",
       R"({"id":"a","count":1,"endpoint":{"host":"h","host":"i","port":1}})",
       "duplicate field `host` at line 1 column 49"},
      {"repeated null optional", R"({"id":"a","count":1,"note":null,"note":null})",
       "duplicate field `note` at line 1 column 38"},
      {"required key missing", R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"required key of a nested record missing", R"({"id":"a","count":1,"endpoint":{"host":"h"}})",
       "missing field `port` at line 1 column 43"},
      {"null for a required text", R"({"id":null,"count":1})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"null for a defaulted list", R"({"id":"a","count":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 31"},
      {"null for a defaulted bool", R"({"id":"a","count":1,"closed":null})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {"null for a defaulted map", R"({"id":"a","count":1,"headers":null})",
       "invalid type: null, expected a map at line 1 column 34"},
      {"u32 one too large", R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"negative count", R"({"id":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"fraction", R"({"id":"a","count":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"exponent", R"({"id":"a","count":1e2})",
       "invalid type: floating point `1e2`, expected u32 at line 1 column 21"},
      {"beyond 64 bits", R"({"id":"a","count":1,"total":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 48"},
      {"digits in a string", R"({"id":"a","count":"1"})",
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"u16 of a nested record", R"({"id":"a","count":1,"endpoint":["h",65536]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 41"},
      {"list element", R"({"id":"a","count":1,"tags":["t",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 33"},
      {"map value", R"({"id":"a","count":1,"headers":{"h":true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 39"},
      {"nested record of the wrong type", R"({"id":"a","count":1,"endpoint":"h:1"})",
       "invalid type: string \"h:1\", expected struct Endpoint at line 1 column 36"},
      {"text instead of the record", R"("a\"b")",
       "invalid type: string \"a\\\"b\", expected struct Sample at line 1 column 6"},
      {"null instead of the record", "null",
       "invalid type: null, expected struct Sample at line 1 column 4"},
      {"array form too short", R"(["a"])",
       "invalid length 1, expected struct Sample with 2 to 10 elements at line 1 column 5"},
      {"array form too long", R"(["a",1,2,"n","5",[],true,["h",80],{},{},"more"])",
       "invalid length 11, expected struct Sample with 2 to 10 elements at line 1 column 47"},
      {"nested array form must be whole", R"({"id":"a","count":1,"endpoint":["h"]})",
       "invalid length 1, expected struct Endpoint with 2 elements at line 1 column 36"},
      {"position on a later line", "{\n  \"id\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 9"},
  };
  // The rows also fix the choice of words: a whole number outside the range is an "invalid value",
  // while a fraction, an exponent or another JSON type is an "invalid type". So 1.0 is refused for
  // u32 although it is a whole number. Repeats are tracked by key and not by value, which is why a
  // second "note":null is a duplicate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_record<Sample>(c.input)), c.want);
  }
}

TEST(JsonTextTest, RefusesMalformedText) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n", "EOF while parsing a value at line 2 column 0"},
      {"object cut short", R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {"list cut short", "[1,", "EOF while parsing a list at line 1 column 3"},
      {"string cut short", R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {"literal cut short", "tru", "EOF while parsing a value at line 1 column 3"},
      {"not a value", "x", "expected value at line 1 column 1"},
      {"text after the value", R"({"id":"a","count":1} x)",
       "trailing characters at line 1 column 22"},
      {"second value", R"({"id":"a","count":1}{})", "trailing characters at line 1 column 21"},
      {"number then text", "1 2", "trailing characters at line 1 column 3"},
      // The byte after a lone leading zero is a digit the lexer has already read.
      {"leading zero at the top", "00", "trailing characters at line 1 column 2"},
      {"negative leading zero at the top", "-01", "trailing characters at line 1 column 3"},
      {"leading zero before white space", "00 ", "trailing characters at line 1 column 2"},
      {"comma before the brace", R"({"id":"a",})", "key must be a string at line 1 column 11"},
      {"missing colon", R"({"id" "a"})", "expected `:` at line 1 column 9"},
      {"missing comma in object", R"({"id":"a" "count":1})",
       "expected `,` or `}` at line 1 column 17"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"comma before the bracket", "[1,]", "expected value at line 1 column 4"},
      {"control character in a string", "[\"a\tb\"]",
       "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at "
       "line 1 column 4"},
      {"invalid UTF-8 in a string", "[\"a\xFF\"]",
       "invalid string: ill-formed UTF-8 byte at line 1 column 4"},
      {"leading zero", "[01]", "expected `,` or `]` at line 1 column 3"},
      {"number too large for a double", "[1e400]", "number out of range at line 1 column 6"},
      {"nested too deep", std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers share the syntax check.
    EXPECT_EQ(error_of(parse_json(c.input)), c.want);
    // Json as the target accepts a value of any type, so nothing but the syntax can make this read
    // fail.
    EXPECT_EQ(error_of(read_record<Json>(c.input)), c.want);
  }
}

// Text dense in values ("[[],[],...]") costs far more to hold than its bytes; a reader
// given a ceiling stops at it, whatever kind of value crosses it.
TEST(JsonTextTest, StopsAtTheValueCeiling) {
  struct Case {
    const char* name;
    std::string input;
    // Counts containers as well as the scalars in them, but not keys. {"a":1,"b":2} is three
    // values: the object and two numbers.
    std::size_t max_values;
    std::string want;
  };
  // The error comes at the first value beyond the ceiling. In "[[],[],[],[]]" the outer array and
  // three inner ones use up 4, and the bracket at column 11 opens the fifth. A scalar is reported
  // at its last byte: the null in columns 18 to 21 gives 21.
  const Case cases[] = {
      {"exactly the ceiling", "[[],[],{}]", 4, "ok"},
      {"one array too many", "[[],[],[],[]]", 4, "more than 4 JSON values at line 1 column 11"},
      {"one scalar too many", R"({"a":1,"b":[true,null]})", 4,
       "more than 4 JSON values at line 1 column 21"},
      {"keys are not values", R"({"a":1,"b":2})", 3, "ok"},
      {"a single scalar", "7", 1, "ok"},
      {"no value allowed", "7", 0, "more than 0 JSON values at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_json(c.input, c.max_values)), c.want);
    EXPECT_EQ(error_of(read_record<Json>(c.input, c.max_values)), c.want);
  }
}

TEST(JsonTextTest, ParsesFreeValues) {
  struct Case {
    const char* name;
    std::string input;
    Json want;
  };
  // The text in the scalar row holds the same letter twice, once as UTF-8 and once as an escape,
  // and both must give the bytes C3 A9.
  const Case cases[] = {
      {"last of a repeated key wins", R"({"b":1,"a":{"x":1,"x":[true]},"b":2})",
       Json{{"a", {{"x", Json::array({true})}}}, {"b", 2}}},
      {"scalars", R"([null,false,"é\u00e9\n",-5,1.5,18446744073709551615])",
       Json::array({nullptr, false, "\xC3\xA9\xC3\xA9\n", -5, 1.5, kU64Max})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.input);
    ASSERT_EQ(error_of(parsed), "ok");
    EXPECT_EQ(*parsed, c.want);
  }
  // The kind is checked apart from the value: this number must be held as an unsigned integer,
  // since neither a signed 64-bit integer nor a double can hold it exactly.
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
  // 128 levels are the deepest nesting accepted; the table of malformed texts has the same text
  // with one level more.
  EXPECT_EQ(error_of(parse_json(std::string(128, '[') + std::string(128, ']'))), "ok");
}

TEST(JsonRecordTest, LenientU64) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::uint64_t> want;  // absent: refused with `error`
    std::string error;
  };
  // Numbers are bent to fit: 12.9 is cut to 12, -1 and -0.5 become 0, and 1e30 becomes the largest
  // u64. Strings are stripped of white space, Unicode blanks included, and must then be digits
  // with at most a leading plus. So 18446744073709551616 saturates as a number but is refused as a
  // string. The message quotes the string as it came, blanks included.
  const Case cases[] = {
      {"integer", "5", 5, ""},
      {"decimal string", R"("123")", 123, ""},
      {"blanks around", R"(" 42 ")", 42, ""},
      {"other Unicode white space", "\"\\u00a042\\u2003\"", 42, ""},
      {"plus sign", R"("+7")", 7, ""},
      {"leading zeros", R"("0042")", 42, ""},
      {"largest integer", "18446744073709551615", kU64Max, ""},
      {"one beyond, as a number", "18446744073709551616", kU64Max, ""},
      {"fraction truncated", "12.9", 12, ""},
      {"exponent", "1e3", 1000, ""},
      {"huge number saturates", "1e30", kU64Max, ""},
      {"negative number becomes 0", "-1", 0, ""},
      {"negative fraction becomes 0", "-0.5", 0, ""},
      {"minus sign", R"("-1")", std::nullopt, "invalid u64 '-1': invalid digit found in string"},
      {"plus alone", R"("+")", std::nullopt, "invalid u64 '+': invalid digit found in string"},
      {"exponent in a string", R"("1e3")", std::nullopt,
       "invalid u64 '1e3': invalid digit found in string"},
      {"hexadecimal", R"("0x10")", std::nullopt,
       "invalid u64 '0x10': invalid digit found in string"},
      {"empty string", R"("")", std::nullopt,
       "invalid u64 '': cannot parse integer from empty string"},
      {"blanks only, quoted as received", R"("  ")", std::nullopt,
       "invalid u64 '  ': cannot parse integer from empty string"},
      {"one beyond, as a string", R"("18446744073709551616")", std::nullopt,
       "invalid u64 '18446744073709551616': number too large to fit in target type"},
      {"boolean", "true", std::nullopt, "data did not match any variant of untagged enum V"},
      {"list", "[1]", std::nullopt, "data did not match any variant of untagged enum V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value goes in as raw JSON, which is why the strings in the table carry their own quotes.
    const std::string text = R"({"id":"a","count":1,"size":)" + c.value + "}";
    const auto parsed = parse_json(text);
    ASSERT_EQ(error_of(parsed), "ok");
    // The two results live in the braced list, which lasts until the loop ends, so the reference
    // stays valid. The first was read from text, the second from the parsed value.
    for (const auto& read : {read_record<Sample>(text), read_record<Sample>(*parsed)}) {
      if (c.want) {
        ASSERT_EQ(error_of(read), "ok");
        EXPECT_EQ(read->size, c.want);
      } else {
        // From text the message ends with the position, from a value it has none.
        EXPECT_EQ(error_of(read).substr(0, c.error.size()), c.error);
      }
    }
  }
  // The loop compares just the start of a message, so the position is pinned here once: column 30
  // is the closing quote of "x".
  EXPECT_EQ(error_of(read_record<Sample>(R"({"id":"a","count":1,"size":"x"})")),
            "invalid u64 'x': invalid digit found in string at line 1 column 30");
}

TEST(JsonRecordTest, IntegerWidthsOfPlainValues) {
  // Plain integers can be read without a record around them. The lowest i64 is a case of its own,
  // because its digits without the sign are one more than the type can hold.
  EXPECT_EQ(*read_record<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*read_record<std::int32_t>("2147483647"), 2147483647);
  EXPECT_EQ(*read_record<std::uint8_t>(" 255 "), 255);
  struct Case {
    const char* name;
    // The message the read gave, not an expected one. Each row may read a different type, so the
    // read happens while the table is built and the loop compares two strings.
    std::string error;
    std::string want;
  };
  // The limits are crossed by one: 2147483648 for i32, 256 for u8. Integers beyond 64 bits keep
  // their digits in the message, so -9223372036854775809 is shown as written. The row that starts
  // from a Json value has no text and so no position.
  const Case cases[] = {
      {"i32 below", error_of(read_record<std::int32_t>("-2147483649")),
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"i32 above", error_of(read_record<std::int32_t>("2147483648")),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"i64 above", error_of(read_record<std::int64_t>("9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"beyond 64 bits, negative", error_of(read_record<std::int64_t>("-9223372036854775809")),
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"u8 above", error_of(read_record<std::uint8_t>("256")),
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"parsed value", error_of(read_record<std::uint16_t>(Json(-3))),
       "invalid value: integer `-3`, expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.want);
  }
}

TEST(JsonRecordTest, ReadsFromParsedValue) {
  struct Case {
    const char* name;
    Json input;
    std::string want;  // "ok" or the message, which carries no position
  };
  // An object can hold both id and sampleId, as they are different keys, so the reader itself has
  // to notice that they fill the same field. The other rows give the messages known from text,
  // without the line and column.
  const Case cases[] = {
      {"key and alias still collide", Json{{"id", "a"}, {"sampleId", "b"}, {"count", 1}},
       "duplicate field `id`"},
      {"missing field", Json{{"id", "a"}}, "missing field `count`"},
      {"wrong type", Json{{"id", "a"}, {"count", "1"}}, "invalid type: string \"1\", expected u32"},
      {"negative built in code", Json{{"id", "a"}, {"count", -1}},
       "invalid value: integer `-1`, expected u32"},
      {"fraction", Json{{"id", "a"}, {"count", 1.5}},
       "invalid type: floating point `1.5`, expected u32"},
      {"array form too short", Json::array({"a"}),
       "invalid length 1, expected struct Sample with 2 to 10 elements"},
      {"not a record", Json(true), "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read_record<Sample>(c.input)), c.want);
  }

  // A value built in code holds signed integers; a parsed one keeps the last of an
  // exactly repeated key.
  const auto built = read_record<Sample>(Json{{"id", "a"}, {"count", 1}});
  ASSERT_EQ(error_of(built), "ok");
  EXPECT_EQ(*built, minimal());
  // Read straight from text, this would be refused as a duplicate field. Here parse_json has
  // already dropped "x", so the reader sees a single id, "a", and the result equals minimal().
  const auto parsed = parse_json(R"({"id":"x","count":1,"id":"a"})");
  ASSERT_EQ(error_of(parsed), "ok");
  const auto repeated = read_record<Sample>(*parsed);
  ASSERT_EQ(error_of(repeated), "ok");
  EXPECT_EQ(*repeated, minimal());
}

TEST(JsonWriteTest, RecordsInDeclaredOrder) {
  // One tag shows how the pretty style breaks a filled list over several lines, while the empty
  // headers stay on one line as {}.
  Sample sparse = minimal();
  sparse.tags = {"t"};
  struct Case {
    const char* name;
    Sample input;
    JsonStyle style;
    std::string want;
  };
  // Defaulted fields are written even when they hold their defaults: total 7, an empty list, false
  // and an empty map all appear in the minimal record.
  const Case cases[] = {
      {"every field, compact", full(), JsonStyle::Compact,
       R"({"id":"a","count":1,"total":2,"note":"n","size":5,"tags":["t","u"],"closed":true,)"
       R"("endpoint":{"host":"h","port":80},"extra":{"k":[1,null]},"headers":{"x":"y"}})"},
      {"absent optionals: null or left out", minimal(), JsonStyle::Compact,
       R"({"id":"a","count":1,"total":7,"note":null,"tags":[],"closed":false,"headers":{}})"},
      {"pretty", sparse, JsonStyle::Pretty,
       "{\n  \"id\": \"a\",\n  \"count\": 1,\n  \"total\": 7,\n  \"note\": null,\n"
       "  \"tags\": [\n    \"t\"\n  ],\n  \"closed\": false,\n  \"headers\": {}\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = write_record(c.input, c.style);
    EXPECT_EQ(written, c.want);
    // Reading the output back must give the same record, in both styles. This also shows that null
    // for note and a left-out size both return as absent.
    const auto again = read_record<Sample>(written);
    ASSERT_EQ(error_of(again), "ok");
    EXPECT_EQ(*again, c.input);
  }
}

// In byte order B (0x42) comes before a (0x61) and b (0x62). In the second check the stray byte FF
// becomes U+FFFD, written as EF BF BD, and the slash is not escaped.
TEST(JsonWriteTest, FreeValues) {
  // Free maps come out in ascending byte order, whatever order they were built in.
  EXPECT_EQ(write_json(Json{{"b", 1}, {"a", 2}, {"B", 3}}, JsonStyle::Compact),
            R"({"B":3,"a":2,"b":1})");
  // Usual escapes, non-ASCII as UTF-8, and invalid UTF-8 replaced instead of failing.
  EXPECT_EQ(write_json(Json("q\"b\\n\n\x01/\xC3\xA9\xFFz"), JsonStyle::Compact),
            "\"q\\\"b\\\\n\\n\\u0001/\xC3\xA9\xEF\xBF\xBDz\"");
}

}  // namespace
}  // namespace pelmar::core
