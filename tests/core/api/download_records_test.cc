/*
 * Checks how the download records are read from a service's JSON and which message a bad answer
 * gives. Each table row holds an input and either the JSON the record amounts to or an error text,
 * the other of the two being null, and goes to a shared helper with what read_record returned.
 * Three tests read raw text; one hands over a value that is already parsed, where the parser has
 * settled any repeated key. Files inside a manifest follow the same rules as a file read by
 * itself.
 */
#include "api/download_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/record_cases.h"

namespace pelmar::core {
namespace {

using testing::expect_record_read;
using testing::RecordCase;

TEST(ManifestFileRecord, ReadsAnswerBytes) {
  // Both id and mediaId fill fileId, name fills fileName and size fills sizeBytes; the expected
  // output uses only the main names. Two names for one field in the same object are an error:
  // fileId "a" with id "b" gives a duplicate `fileId`, named after the field and not after the key
  // that was met. A size may be a number or a decimal string, so "1024" becomes 1024, but null is
  // refused, since a required field cannot count as absent.
  const RecordCase cases[] = {
      {"every field",
       R"({"fileId":"f1","fileName":"a.txt","relativePath":"d/a.txt","sizeBytes":5,)"
       R"("crc32":"0000abcd","url":"https://s/a","expiresAt":"2024-01-01T00:00:00Z",)"
       R"("rangeSupported":false})",
       R"({"fileId":"f1","fileName":"a.txt","relativePath":"d/a.txt","sizeBytes":5,)"
       R"("crc32":"0000abcd","url":"https://s/a","expiresAt":"2024-01-01T00:00:00Z",)"
       R"("rangeSupported":false})",
       nullptr},
      {"only the required fields", R"({"fileName":"a","sizeBytes":1,"url":"u"})",
       R"({"fileName":"a","sizeBytes":1,"url":"u"})", nullptr},
      {"id stands for fileId", R"({"id":"x","fileName":"a","sizeBytes":1,"url":"u"})",
       R"({"fileId":"x","fileName":"a","sizeBytes":1,"url":"u"})", nullptr},
      {"mediaId stands for fileId", R"({"mediaId":"m","fileName":"a","sizeBytes":1,"url":"u"})",
       R"({"fileId":"m","fileName":"a","sizeBytes":1,"url":"u"})", nullptr},
      {"name and a size string", R"({"name":"b","size":"1024","url":"u"})",
       R"({"fileName":"b","sizeBytes":1024,"url":"u"})", nullptr},
      {"null optionals are absent, rangeSupported not false",
       R"({"fileId":null,"fileName":"a","relativePath":null,"sizeBytes":1,"crc32":null,)"
       R"("url":"u","expiresAt":null,"rangeSupported":null})",
       R"({"fileName":"a","sizeBytes":1,"url":"u"})", nullptr},
      {"unlisted keys at any depth",
       R"({"fileName":"a","x":{"y":[1,{"z":null}]},"sizeBytes":1,"url":"u"})",
       R"({"fileName":"a","sizeBytes":1,"url":"u"})", nullptr},
      {"fileId with id", R"({"fileId":"a","id":"b","fileName":"a","sizeBytes":1,"url":"u"})",
       nullptr, "duplicate field `fileId`"},
      {"mediaId with id", R"({"mediaId":"a","id":"b","fileName":"a","sizeBytes":1,"url":"u"})",
       nullptr, "duplicate field `fileId`"},
      {"name with fileName", R"({"fileName":"a","name":"b","sizeBytes":1,"url":"u"})", nullptr,
       "duplicate field `fileName`"},
      {"size with sizeBytes", R"({"fileName":"a","sizeBytes":1,"size":2,"url":"u"})", nullptr,
       "duplicate field `sizeBytes`"},
      {"no url", R"({"fileName":"a","sizeBytes":1})", nullptr, "missing field `url`"},
      {"no size", R"({"fileName":"a","url":"u"})", nullptr, "missing field `sizeBytes`"},
      {"crc32 as a number", R"({"fileName":"a","sizeBytes":1,"crc32":12345,"url":"u"})", nullptr,
       "invalid type: integer `12345`, expected a string"},
      {"size neither number nor string", R"({"fileName":"a","sizeBytes":true,"url":"u"})", nullptr,
       "data did not match any variant of untagged enum V"},
      {"size null", R"({"fileName":"a","sizeBytes":null,"url":"u"})", nullptr,
       "data did not match any variant of untagged enum V"},
      {"size string not decimal", R"({"fileName":"a","sizeBytes":"12a","url":"u"})", nullptr,
       "invalid u64 '12a': "},
      {"a string for the record", R"("a.txt")", nullptr,
       "invalid type: string \"a.txt\", expected struct ManifestFile"},
  };
  // The view hands over the bytes as they came, so the reader itself meets every key and can
  // refuse a repeat.
  for (const RecordCase& c : cases)
    expect_record_read(c, read_record<ManifestFile>(std::string_view(c.input)));
}

TEST(ManifestRecord, ReadsAnswerBytes) {
  // The files list is optional but not nullable: a missing key gives an empty list, which is still
  // written out, while null is an error. For transfer and nextCursor null means absent. The
  // transfer value is kept as whatever JSON it was, so 7 and "x" both pass. One file without a
  // size fails the whole manifest; there is no partial result.
  const RecordCase cases[] = {
      {"empty object", "{}", "{\"files\":[]}", nullptr},
      {"every field",
       R"({"downloadId":"d","expiresAt":"e","files":[{"fileName":"a","sizeBytes":1,"url":"u"}],)"
       R"("nextCursor":"c","transfer":{"slug":"s"},"title":"t"})",
       R"({"downloadId":"d","expiresAt":"e","files":[{"fileName":"a","sizeBytes":1,"url":"u"}],)"
       R"("nextCursor":"c","transfer":{"slug":"s"},"title":"t"})",
       nullptr},
      {"transfer as a number", R"({"transfer":7})", R"({"files":[],"transfer":7})", nullptr},
      {"transfer as a string", R"({"transfer":"x"})", R"({"files":[],"transfer":"x"})", nullptr},
      {"transfer null is absent", R"({"transfer":null,"nextCursor":null})", R"({"files":[]})",
       nullptr},
      {"files null", R"({"files":null})", nullptr, "invalid type: null, expected a sequence"},
      {"one bad file fails all",
       R"({"files":[{"fileName":"a","sizeBytes":1,"url":"u"},{"fileName":"b"}]})", nullptr,
       "missing field `sizeBytes`"},
      {"title twice", R"({"title":"a","title":"b"})", nullptr, "duplicate field `title`"},
      {"null for the record", "null", nullptr, "invalid type: null, expected struct Manifest"},
  };
  for (const RecordCase& c : cases)
    expect_record_read(c, read_record<Manifest>(std::string_view(c.input)));
}

// Manifest pages are parsed first, which keeps the last of an exactly repeated key; a
// key with its alias is still two names for one field.
TEST(ManifestRecord, ReadsAParsedPage) {
  // The first input is the one that fails as raw text above; here the parser has already kept "b",
  // so the record reads. The size " 42 " shows that spaces around the digits are accepted, while
  // "12a" in the file test is not.
  const RecordCase cases[] = {
      {"title twice keeps the last", R"({"title":"a","title":"b"})", R"({"files":[],"title":"b"})",
       nullptr},
      {"a file with fileId and id",
       R"({"files":[{"fileId":"a","id":"b","fileName":"n","sizeBytes":1,"url":"u"}]})", nullptr,
       "duplicate field `fileId`"},
      {"a lenient size", R"({"files":[{"fileName":"n","size":" 42 ","url":"u"}]})",
       R"({"files":[{"fileName":"n","sizeBytes":42,"url":"u"}]})", nullptr},
  };
  for (const RecordCase& c : cases)
    expect_record_read(c, read_record<Manifest>(Json::parse(c.input)));
  // Without the text, the message has no position to give.
  const auto got = read_record<Manifest>(Json::parse(R"({"files":null})"));
  // Ends the test before error() is asked of a result that holds a value.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "invalid type: null, expected a sequence");
}

TEST(DownloadCreateRespRecord, ReadsAnswerBytes) {
  // The nested manifest is read by the full rules: id, name and size "3" come out as fileId,
  // fileName and the number 3, and a repeated title is still caught one level down. A null
  // manifest is the same as none, but downloadId is required.
  const RecordCase cases[] = {
      {"manifest null", R"({"downloadId":"d","manifest":null})", R"({"downloadId":"d"})", nullptr},
      {"with a first page",
       R"({"downloadId":"d","manifest":{"files":[{"id":"f","name":"a","size":"3","url":"u"}],"nextCursor":"c"}})",
       R"({"downloadId":"d","manifest":{"files":[{"fileId":"f","fileName":"a","sizeBytes":3,"url":"u"}],"nextCursor":"c"}})",
       nullptr},
      {"no downloadId", R"({"manifest":{}})", nullptr, "missing field `downloadId`"},
      {"a bad file in the manifest",
       R"({"downloadId":"d","manifest":{"files":[{"fileName":"a","sizeBytes":1}]}})", nullptr,
       "missing field `url`"},
      {"title twice in the manifest", R"({"downloadId":"d","manifest":{"title":"a","title":"b"}})",
       nullptr, "duplicate field `title`"},
      {"a number for the record", "5", nullptr,
       "invalid type: integer `5`, expected struct DownloadCreateResp"},
  };
  for (const RecordCase& c : cases) {
    expect_record_read(c, read_record<DownloadCreateResp>(std::string_view(c.input)));
  }
}

}  // namespace
}  // namespace pelmar::core
