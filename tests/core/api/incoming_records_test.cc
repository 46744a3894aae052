/*
 * Checks how the JSON records of the incoming list are read and written back. The tests hold
 * tables of RecordCase rows: an input text, then either the JSON expected after a read and a
 * write, or the error text, with the other pointer left null. The loops hand the rows to
 * expect_record_read for one record type, so the rows are independent and a new rule needs just a
 * new row. The records nest: a page holds packages, and a package holds files.
 */
#include "api/incoming_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/record_cases.h"

namespace pelmar::core {
namespace {

using testing::expect_record_read;
using testing::RecordCase;

// The size is read leniently: the string "42" is written back as the number 42, and -1 becomes 0.
// The checksum is not: the number 12345 is refused, and "00ABcd01" keeps its leading zeros and
// mixed case, which a numeric reading would lose.
TEST(LiveFileRecord, ReadsAndWritesBack) {
  const RecordCase cases[] = {
      {"size string becomes a number, crc32 kept as sent",
       R"({"fileId":"f","name":"a","sizeBytes":"42","crc32":"00ABcd01"})",
       R"({"fileId":"f","name":"a","sizeBytes":42,"crc32":"00ABcd01"})", nullptr},
      {"negative size saturates", R"({"fileId":"f","name":"a","sizeBytes":-1,"crc32":"c"})",
       R"({"fileId":"f","name":"a","sizeBytes":0,"crc32":"c"})", nullptr},
      // No aliases: these are other keys, skipped.
      {"size beside sizeBytes", R"({"fileId":"f","name":"a","size":9,"sizeBytes":1,"crc32":"c"})",
       R"({"fileId":"f","name":"a","sizeBytes":1,"crc32":"c"})", nullptr},
      {"id is not fileId", R"({"id":"f","name":"a","sizeBytes":1,"crc32":"c"})", nullptr,
       "missing field `fileId`"},
      {"fileName is not name", R"({"fileId":"f","fileName":"a","sizeBytes":1,"crc32":"c"})",
       nullptr, "missing field `name`"},
      {"crc32 as a number", R"({"fileId":"f","name":"a","sizeBytes":1,"crc32":12345})", nullptr,
       "invalid type: integer `12345`, expected a string"},
      {"crc32 missing", R"({"fileId":"f","name":"a","sizeBytes":1})", nullptr,
       "missing field `crc32`"},
  };
  for (const RecordCase& c : cases) expect_record_read<LiveFile>(c);
}

TEST(LivePackageRecord, ReadsAndWritesBack) {
  // Absent and null are different inputs here. A missing closed or files gets its default, false
  // or an empty list, but an explicit null for either is an error. An error inside a nested file
  // surfaces as the error of the whole package, so no partial package is returned.
  const RecordCase cases[] = {
      {"closed, files and title absent", R"({"id":"p","status":"DRAFT","folderName":"F"})",
       R"({"id":"p","title":null,"status":"DRAFT","folderName":"F","closed":false,"files":[]})",
       nullptr},
      {"every field",
       R"({"id":"p","title":"T","status":"READY","folderName":"F","closed":true,)"
       R"("files":[{"fileId":"f","name":"a","sizeBytes":1,"crc32":"c"}]})",
       R"({"id":"p","title":"T","status":"READY","folderName":"F","closed":true,)"
       R"("files":[{"fileId":"f","name":"a","sizeBytes":1,"crc32":"c"}]})",
       nullptr},
      {"closed null", R"({"id":"p","status":"s","folderName":"F","closed":null})", nullptr,
       "invalid type: null, expected a boolean"},
      {"files null", R"({"id":"p","status":"s","folderName":"F","files":null})", nullptr,
       "invalid type: null, expected a sequence"},
      {"status null", R"({"id":"p","status":null,"folderName":"F"})", nullptr,
       "invalid type: null, expected a string"},
      {"no folderName", R"({"id":"p","status":"s"})", nullptr, "missing field `folderName`"},
      {"a bad file fails the package",
       R"({"id":"p","status":"s","folderName":"F","files":[{"fileId":"f","name":"a","sizeBytes":1}]})",
       nullptr, "missing field `crc32`"},
      {"a string for the record", R"("p")", nullptr,
       "invalid type: string \"p\", expected struct LivePackage"},
  };
  for (const RecordCase& c : cases) expect_record_read<LivePackage>(c);
}

// Unknown keys are skipped with their nested values, but a repeated known key is an error and does
// not let the last one win.
TEST(IncomingPageRecord, ReadsAndWritesBack) {
  const RecordCase cases[] = {
      {"empty page", R"({"packages":[]})", R"({"packages":[],"nextCursor":null})", nullptr},
      {"unknown key and a cursor", R"({"extra":{"a":1},"packages":[],"nextCursor":"o2"})",
       R"({"packages":[],"nextCursor":"o2"})", nullptr},
      {"no packages", R"({"nextCursor":"o2"})", nullptr, "missing field `packages`"},
      {"packages null", R"({"packages":null})", nullptr, "invalid type: null, expected a sequence"},
      {"packages twice", R"({"packages":[],"packages":[]})", nullptr, "duplicate field `packages`"},
  };
  for (const RecordCase& c : cases) expect_record_read<IncomingPage>(c);
}

}  // namespace
}  // namespace pelmar::core
