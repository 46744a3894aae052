/*
 * Feeds JSON text to the readers of the upload and transfer answers and compares the record that
 * comes out. A reading case holds a label, the input, the record expected back as JSON and the
 * expected error text, and just one of the last two is set while the other is nullptr. The tables
 * go through expect_record_read with the record type as template argument, so the record type
 * decides which rules apply to the same-looking input. The last test goes the other way and writes
 * a record.
 */
#include "api/upload_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/record_cases.h"

namespace pelmar::core {
namespace {

using testing::expect_record_read;
using testing::RecordCase;

// UploadInitRaw is the most lenient record here: a field that is missing or null stays absent and
// is left out of the expected JSON. An alias and its main name fill the same field, so having both
// is a duplicate even where the values agree.
TEST(UploadInitRawRecord, ReadsLooseAnswers) {
  // Sizes and part numbers follow different rules. A size may be a decimal string with leading
  // blanks, a plus sign or zeros, so "  +42 " reads as 42 and "007" as 7, while "-3" fails. A part
  // number must be a plain JSON integer of at most 32 bits: 4294967295 passes, but 4294967296, 1.0
  // and "1" fail. A header name given twice is no duplicate error, since the later value wins.
  const RecordCase cases[] = {
      {"empty object: every field absent", "{}", "{}", nullptr},
      {"id stands for uploadId", R"({"id":"u1"})", R"({"uploadId":"u1"})", nullptr},
      {"uploadId with id", R"({"uploadId":"u1","id":"u2"})", nullptr, "duplicate field `uploadId`"},
      {"uploadId twice", R"({"uploadId":"u1","uploadId":"u1"})", nullptr,
       "duplicate field `uploadId`"},
      {"checksumCRC32 fills checksumCrc32", R"({"checksumCRC32":"AAAAAA=="})",
       R"({"checksumCrc32":"AAAAAA=="})", nullptr},
      {"ChecksumCrc32 is not listed", R"({"ChecksumCrc32":"AAAAAA=="})", "{}", nullptr},
      {"checksumCrc32 with its alias", R"({"checksumCrc32":"a","checksumCRC32":"b"})", nullptr,
       "duplicate field `checksumCrc32`"},
      {"sizes as numbers, strings or null",
       R"({"fileSize":"  +42 ","partSize":8,"partCount":null,"maxPartBatchSize":"007"})",
       R"({"fileSize":42,"partSize":8,"maxPartBatchSize":7})", nullptr},
      {"size neither number nor string", R"({"partSize":true})", nullptr,
       "data did not match any variant of untagged enum V"},
      {"size string not decimal", R"({"fileSize":"-3"})", nullptr,
       "invalid u64 '-3': invalid digit found in string"},
      {"directUpload null is no envelope", R"({"directUpload":null})", "{}", nullptr},
      {"empty directUpload is an envelope", R"({"directUpload":{}})", R"({"directUpload":{}})",
       nullptr},
      {"status and nested envelopes inside an envelope are skipped",
       R"({"upload":{"status":"completed","upload":{"mode":"x"},"directUpload":{},"id":"u"}})",
       R"({"upload":{"uploadId":"u"}})", nullptr},
      {"envelope fields read like the top level",
       R"({"directUpload":{"provider":"r2","partSize":"5","checksumCRC32":"c",)"
       R"("requiredHeaders":{"a":"1","a":"2"}}})",
       R"({"directUpload":{"provider":"r2","partSize":5,"checksumCrc32":"c",)"
       R"("requiredHeaders":{"a":"2"}}})",
       nullptr},
      {"duplicate inside an envelope", R"({"upload":{"id":"a","uploadId":"b"}})", nullptr,
       "duplicate field `uploadId`"},
      {"completed parts and numbers",
       R"({"completedParts":[{"partNumber":1,"etag":"e1","checksumCRC32":"c"},)"
       R"({"partNumber":2,"etag":"e2"}],"completedPartNumbers":[1,4294967295]})",
       R"({"completedParts":[{"partNumber":1,"etag":"e1","checksumCrc32":"c"},)"
       R"({"partNumber":2,"etag":"e2"}],"completedPartNumbers":[1,4294967295]})",
       nullptr},
      {"part number with a fraction", R"({"completedPartNumbers":[1.0]})", nullptr, "invalid type"},
      {"negative part number", R"({"completedPartNumbers":[-1]})", nullptr, "invalid value"},
      {"part number as a string", R"({"completedPartNumbers":["1"]})", nullptr, "invalid type"},
      {"part number beyond 32 bits", R"({"completedPartNumbers":[4294967296]})", nullptr,
       "invalid value"},
      {"completed part without etag", R"({"completedParts":[{"partNumber":1}]})", nullptr,
       "missing field `etag`"},
      {"requiredHeaders null is absent", R"({"requiredHeaders":null})", "{}", nullptr},
      {"header value not a string", R"({"requiredHeaders":{"a":1}})", nullptr, "invalid type"},
      {"text field as a number", R"({"uploadUrl":5})", nullptr, "invalid type"},
      {"unlisted keys at any depth", R"({"x":{"uploadId":[1,{"y":null}]},"mode":"m"})",
       R"({"mode":"m"})", nullptr},
      {"not an object", R"("u1")", nullptr,
       "invalid type: string \"u1\", expected struct UploadInitRaw"},
  };
  for (const RecordCase& c : cases) expect_record_read<UploadInitRaw>(c);
}

// In array form the position alone names the field, so adding, removing or moving a field of
// UploadInitRaw shifts the meaning of every later entry and this row must change with it. Values
// keep their loose rules: "10" still reads as 10 and null as absent.
TEST(UploadInitRawRecord, ArrayFormHoldsEveryFieldInOrder) {
  // The short row shows that missing positions are an error, whereas the object form lets any of
  // these fields be absent.
  const RecordCase cases[] = {
      {"all seventeen",
       R"(["u1","pending",null,{},"r2","s3_multipart","10",5,2,null,null,null,)"
       R"(null,null,null,null,null])",
       R"({"uploadId":"u1","status":"pending","directUpload":{},"provider":"r2",)"
       R"("mode":"s3_multipart","fileSize":10,"partSize":5,"partCount":2})",
       nullptr},
      {"too short", R"(["u1"])", nullptr, "invalid length 1"},
  };
  for (const RecordCase& c : cases) expect_record_read<UploadInitRaw>(c);
}

// Signed URLs are what the part PUTs are sent with, so urls, partNumber and url must be present.
// The lengths and lifetimes may still come as strings: "5242880" reads as 5242880 and "900" as
// 900.
TEST(SignPartsRespRecord, ReadsSignedUrls) {
  // Here requiredHeaders has its own null rule: a missing key gives an empty map, but an explicit
  // null is an error. In UploadInitRaw the same null counts as absent.
  const RecordCase cases[] = {
      {"every field",
       R"({"urls":[{"partNumber":3,"url":"https://s/p3","contentLength":"5242880",)"
       R"("checksumCRC32":"AACrzQ==","requiredHeaders":{"x-amz-checksum-crc32":"AACrzQ=="}}],)"
       R"("expiresInSeconds":"900"})",
       R"({"urls":[{"partNumber":3,"url":"https://s/p3","contentLength":5242880,)"
       R"("checksumCrc32":"AACrzQ==","requiredHeaders":{"x-amz-checksum-crc32":"AACrzQ=="}}],)"
       R"("expiresInSeconds":900})",
       nullptr},
      {"no requiredHeaders is an empty map", R"({"urls":[{"partNumber":1,"url":"u"}]})",
       R"({"urls":[{"partNumber":1,"url":"u","requiredHeaders":{}}]})", nullptr},
      {"requiredHeaders null", R"({"urls":[{"partNumber":1,"url":"u","requiredHeaders":null}]})",
       nullptr, "invalid type: null, expected a map"},
      {"requiredHeaders a number", R"({"urls":[{"partNumber":1,"url":"u","requiredHeaders":2}]})",
       nullptr, "invalid type"},
      {"empty urls", R"({"urls":[]})", R"({"urls":[]})", nullptr},
      {"no urls", R"({"expiresInSeconds":1})", nullptr, "missing field `urls`"},
      {"urls null", R"({"urls":null})", nullptr, "invalid type: null, expected a sequence"},
      {"signed url without url", R"({"urls":[{"partNumber":1}]})", nullptr, "missing field `url`"},
      {"part number as a string", R"({"urls":[{"partNumber":"1","url":"u"}]})", nullptr,
       "invalid type"},
  };
  for (const RecordCase& c : cases) expect_record_read<SignPartsResp>(c);
}

// Three small answers, each with its own table because the record type is fixed per loop. They
// share the rule that keys the record does not list, such as shareUrl, are passed over, while a
// required key must be there.
TEST(TransferAnswerRecords, ReadRequiredFields) {
  const RecordCase register_cases[] = {
      {"fileId", R"({"fileId":"f1","other":1})", R"({"fileId":"f1"})", nullptr},
      {"id stands for fileId", R"({"id":"f1"})", R"({"fileId":"f1"})", nullptr},
      {"both", R"({"fileId":"f1","id":"f2"})", nullptr, "duplicate field `fileId`"},
      {"neither", R"({})", nullptr, "missing field `fileId`"},
  };
  for (const RecordCase& c : register_cases) expect_record_read<RegisterFileResp>(c);

  // A missing slug and a null slug both fail, but with different messages: the first is a missing
  // field, the second a wrong type.
  const RecordCase create_cases[] = {
      {"three fields and more", R"({"transferId":"t","senderToken":"s","slug":"g","shareUrl":"x"})",
       R"({"transferId":"t","senderToken":"s","slug":"g"})", nullptr},
      {"no slug", R"({"transferId":"t","senderToken":"s"})", nullptr, "missing field `slug`"},
      {"slug null", R"({"transferId":"t","senderToken":"s","slug":null})", nullptr,
       "invalid type: null"},
  };
  for (const RecordCase& c : create_cases) expect_record_read<CreateTransferResp>(c);

  const RecordCase finalize_cases[] = {
      {"url", R"({"url":"https://x/t/g","slug":"g"})", R"({"url":"https://x/t/g"})", nullptr},
      {"no url", R"({"slug":"g"})", nullptr, "missing field `url`"},
  };
  for (const RecordCase& c : finalize_cases) expect_record_read<FinalizeResp>(c);
}

// An unknown checksum must drop its key, not write it as null. The comparison is on the exact
// text, so the order partNumber, etag, checksumCrc32 is fixed here too.
TEST(PartEtagRecord, WritesChecksumOnlyWhenKnown) {
  EXPECT_EQ(write_record(PartEtag{2, "e", "AACrzQ=="}, JsonStyle::Compact),
            R"({"partNumber":2,"etag":"e","checksumCrc32":"AACrzQ=="})");
  EXPECT_EQ(write_record(PartEtag{2, "e", std::nullopt}, JsonStyle::Compact),
            R"({"partNumber":2,"etag":"e"})");
}

}  // namespace
}  // namespace pelmar::core
