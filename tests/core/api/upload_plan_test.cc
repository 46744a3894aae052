/*
 * Checks the step that turns a loosely shaped upload answer into a plan the client can follow, or
 * into one exact error text. JSON goes through the record reader into a raw plan, which is then
 * validated against the size the caller asked to upload. The tables go from plans just outside
 * each limit, to plans exactly on it, to fields that may sit in one of three places, to defaults.
 * The last test covers the status words, which also decide whether a single PUT needs a URL.
 */
#include "api/upload_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"

namespace pelmar::core {
namespace {

// The 64-bit type is needed because the sizes built from these constants go up to 5 TiB, far
// beyond 32 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kTiB = 1024 * kGiB;

// A plan answer from its JSON text.
UploadInitRaw raw_plan(const std::string& json) {
  // Going through the real reader means that sizes written as strings, such as "10", are converted
  // the same way as in a service answer.
  Result<UploadInitRaw> raw = read_record<UploadInitRaw>(std::string_view(json));
  EXPECT_TRUE(raw.ok()) << raw.error().text();
  // EXPECT_TRUE does not stop the test, so a failed read returns an empty record instead of
  // touching a value that is not there.
  return raw.ok() ? std::move(raw).value() : UploadInitRaw{};
}

// A one-PUT plan for a file of `size` bytes: its layout fields, then `extra` (an upload
// URL unless the case says otherwise).
std::string single_put(std::uint64_t size,
                       const std::string& extra = R"(,"uploadUrl":"https://s/o")") {
  // The same number serves as file size and part size, because a single PUT is valid only with one
  // part as long as the file. For size 0 both are 0, which is allowed.
  const std::string n = std::to_string(size);
  return R"({"uploadId":"up1","mode":"s3_single_put","fileSize":)" + n + R"(,"partSize":)" + n +
         R"(,"partCount":1)" + extra + "}";
}

// The three numbers are taken as given and not checked against each other, so a case can declare a
// layout that does not add up.
std::string multipart(std::uint64_t size, std::uint64_t part_size, std::uint64_t part_count) {
  return R"({"uploadId":"up1","provider":"r2","mode":"s3_multipart","fileSize":)" +
         std::to_string(size) + R"(,"partSize":)" + std::to_string(part_size) + R"(,"partCount":)" +
         std::to_string(part_count) + "}";
}

// The sparse inputs also pin the order of the checks: uploadId, provider, fileSize, partSize,
// partCount, then mode. An input with only an uploadId, for instance, must complain about fileSize
// although everything after it is missing too. Reordering the checks changes which message these
// cases get.
TEST(ValidateUploadPlan, RefusesPlansOutsideTheLimits) {
  struct Case {
    const char* name;
    // Blanks are treated differently by field. The provider " s3 " is trimmed before it is
    // reported, while the mode " s3_multipart" is matched as received, so its message has two
    // spaces before the name.
    std::string input;
    // What the caller wants to upload, compared with the fileSize in the answer: "10" against 11
    // is refused.
    std::uint64_t requested_size;
    std::string want;  // the whole error text
  };
  // The uploadId errors come without this prefix, so each case spells out its whole text.
  const std::string prefix = "invalid direct R2 upload plan: ";
  // The multipart cases are built to break one rule each. 10,001 parts of 5 MiB add up exactly, so
  // only the count is wrong. A file of 5,242,880 bytes in parts of 5,242,879 really needs two
  // parts, so only the minimum part size fails. 10,485,761 is twice 5 MiB plus one byte and needs
  // 3 parts, not 2, while exactly 10 MiB needs 2, not 3.
  const Case cases[] = {
      {"no uploadId", R"({"provider":"r2"})", 1, "upload plan is missing uploadId"},
      {"blank uploadId", R"({"uploadId":" \t"})", 1, "upload plan is missing uploadId"},
      {"a blank top-level uploadId is not replaced from an envelope",
       R"({"uploadId":"","directUpload":{"uploadId":"up2","provider":"r2"}})", 1,
       "upload plan is missing uploadId"},
      {"provider of other letters",
       R"({"uploadId":"u","provider":" s3 ","mode":"s3_single_put","fileSize":1})", 1,
       prefix + "provider must be r2, received s3"},
      {"directUpload envelope without provider",
       R"({"uploadId":"u","directUpload":{"mode":"s3_single_put"}})", 1,
       prefix + "canonical directUpload envelope is missing provider"},
      {"no fileSize", R"({"uploadId":"u"})", 1, prefix + "response is missing fileSize"},
      {"fileSize differs", R"({"uploadId":"u","fileSize":"10"})", 11,
       prefix + "response fileSize 10 does not match requested size 11"},
      {"no partSize", R"({"uploadId":"u","fileSize":1})", 1,
       prefix + "partSize must be greater than zero"},
      {"partSize 0 for a nonempty file", R"({"uploadId":"u","fileSize":1,"partSize":0})", 1,
       prefix + "partSize must be greater than zero"},
      {"no partCount", R"({"uploadId":"u","fileSize":1,"partSize":1})", 1,
       prefix + "partCount must be greater than zero"},
      {"partCount 0 for an empty file",
       R"({"uploadId":"u","mode":"s3_single_put","fileSize":0,"partSize":0,"partCount":0})", 0,
       prefix + "partCount must be greater than zero"},
      {"partCount 10,001", multipart(10001 * 5 * kMiB, 5 * kMiB, 10001), 10001 * 5 * kMiB,
       prefix + "partCount exceeds 10000"},
      {"no mode", R"({"uploadId":"u","fileSize":1,"partSize":1,"partCount":1})", 1,
       prefix + "response is missing upload mode"},
      {"mode in upper case",
       R"({"uploadId":"u","mode":"S3_SINGLE_PUT","fileSize":1,"partSize":1,"partCount":1})", 1,
       prefix + "unsupported upload mode S3_SINGLE_PUT"},
      {"mode with a leading blank",
       R"({"uploadId":"u","mode":" s3_multipart","fileSize":1,"partSize":1,"partCount":1})", 1,
       prefix + "unsupported upload mode  s3_multipart"},
      {"single PUT one byte over 5 GiB", single_put(5 * kGiB + 1), 5 * kGiB + 1,
       prefix + "single-PUT object exceeds the 5 GiB R2 limit"},
      {"single PUT of two parts",
       R"({"uploadId":"u","mode":"s3_single_put","fileSize":10,"partSize":5,"partCount":2})", 10,
       prefix + "single-PUT layout must contain exactly one full-length part"},
      {"single PUT part shorter than the file",
       R"({"uploadId":"u","mode":"s3_single_put","fileSize":10,"partSize":9,"partCount":1})", 10,
       prefix + "single-PUT layout must contain exactly one full-length part"},
      {"single PUT with a blank URL", single_put(3, R"(,"status":"pending","uploadUrl":" ")"), 3,
       prefix + "uploadable single-PUT layout is missing its upload URL"},
      {"single PUT without URL, status incomplete", single_put(3, R"(,"status":"incomplete")"), 3,
       prefix + "uploadable single-PUT layout is missing its upload URL"},
      {"multipart of an empty file",
       R"({"uploadId":"u","mode":"s3_multipart","fileSize":0,"partSize":0,"partCount":1})", 0,
       prefix + "multipart files and parts must be nonempty"},
      {"multipart over 5 TiB", multipart(5 * kTiB + 1, 5 * kGiB, 1025), 5 * kTiB + 1,
       prefix + "multipart object exceeds the 5 TiB R2 limit"},
      {"multipart part over 5 GiB", multipart(5 * kGiB + 1, 5 * kGiB + 1, 1), 5 * kGiB + 1,
       prefix + "multipart partSize exceeds the 5 GiB R2 limit"},
      {"two parts under 5 MiB", multipart(5 * kMiB, 5 * kMiB - 1, 2), 5 * kMiB,
       prefix + "non-final multipart parts must be at least 5 MiB"},
      {"too few parts declared", multipart(10485761, 5 * kMiB, 2), 10485761,
       prefix + "layout requires 3 contiguous parts but declares 2"},
      {"too many parts declared", multipart(10 * kMiB, 5 * kMiB, 3), 10 * kMiB,
       prefix + "layout requires 2 contiguous parts but declares 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<UploadPlan> got = validate_upload_plan(raw_plan(c.input), c.requested_size);
    ASSERT_FALSE(got.ok());
    // Compares the complete error, so changing any wording in the validator means changing this
    // table as well.
    EXPECT_EQ(got.error(), CoreError::other(c.want));
  }
}

TEST(ValidateUploadPlan, AcceptsPlansAtTheLimits) {
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t requested_size;
    UploadLayout want;
  };
  // Each size here sits on the allowed side of a limit. A lone part of 5 MiB minus one byte passes
  // because the minimum applies only to parts before the last. A 100-byte file with 5 GiB parts
  // still rounds up to one part. 5 TiB in 5 GiB parts gives exactly 1024. The status "
  // Completed\n" counts as completed despite blanks and case, and that lifts the need for an
  // upload URL.
  const Case cases[] = {
      {"empty file in one PUT", single_put(0), 0, SinglePut{"https://s/o", std::nullopt, {}}},
      {"single PUT of exactly 5 GiB", single_put(5 * kGiB), 5 * kGiB,
       SinglePut{"https://s/o", std::nullopt, {}}},
      {"completed single PUT needs no URL",
       single_put(3, R"(,"status":" Completed\n","checksumCrc32":"AAAAAA==")"), 3,
       SinglePut{std::nullopt, "AAAAAA==", {}}},
      {"provider R2 with blanks", single_put(3, R"(,"provider":" R2 ","uploadUrl":"u")"), 3,
       SinglePut{"u", std::nullopt, {}}},
      {"no provider and no directUpload envelope",
       single_put(3, R"(,"uploadUrl":"x","requiredHeaders":{"h":"v"})"), 3,
       SinglePut{"x", std::nullopt, {{"h", "v"}}}},
      {"one small part", multipart(5 * kMiB - 1, 5 * kMiB - 1, 1), 5 * kMiB - 1,
       Multipart{5 * kMiB - 1, 1}},
      {"one part larger than the file", multipart(100, 5 * kGiB, 1), 100, Multipart{5 * kGiB, 1}},
      {"three parts, the last one byte", multipart(10485761, 5 * kMiB, 3), 10485761,
       Multipart{5 * kMiB, 3}},
      {"10,000 parts", multipart(10000 * 5 * kMiB, 5 * kMiB, 10000), 10000 * 5 * kMiB,
       Multipart{5 * kMiB, 10000}},
      {"exactly 5 TiB", multipart(5 * kTiB, 5 * kGiB, 1024), 5 * kTiB, Multipart{5 * kGiB, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<UploadPlan> got = validate_upload_plan(raw_plan(c.input), c.requested_size);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Compares the kind of layout together with its contents, so a multipart plan cannot pass for
    // a single PUT.
    EXPECT_EQ(got->layout, c.want);
  }
}

TEST(ValidateUploadPlan, ResolvesEachFieldFromTheFirstPlaceThatHasIt) {
  // Every place offers a different partSize: 1 at the top, 2 in upload and 6291456 in
  // directUpload, which wins. partCount is missing from directUpload, so the 2 in upload beats the
  // 9 at the top. The sizes then fit, as 12582912 / 6291456 = 2. uploadId works the other way
  // round and takes the top level first.
  const Result<UploadPlan> got = validate_upload_plan(
      raw_plan(R"({"uploadId":"top","status":"pending","partSize":1,"partCount":9,)"
               R"("requiredHeaders":{"a":"top","b":"top"},"contentType":"text/top",)"
               R"("upload":{"uploadId":"up","provider":"r2","partSize":2,"partCount":2,)"
               R"("fileSize":"12582912","maxPartBatchSize":7},)"
               R"("directUpload":{"uploadId":"direct","provider":"R2","partSize":"6291456",)"
               R"("mode":"s3_multipart","requiredHeaders":{"a":"direct"},)"
               R"("completedParts":[{"partNumber":1,"etag":"e1"}],"completedPartNumbers":[1]}})"),
      12582912);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->upload_id, "top");
  EXPECT_EQ(got->status, "pending");
  // partSize from directUpload, partCount and fileSize from upload.
  EXPECT_EQ(got->layout, UploadLayout(Multipart{6291456, 2}));
  EXPECT_EQ(got->content_type, "text/top");
  // The top level and directUpload give no batch size, so the value in upload is used.
  EXPECT_EQ(got->max_part_batch_size, 7u);
  EXPECT_EQ(got->completed_parts, (std::vector<PartEtag>{{1, "e1", std::nullopt}}));
  EXPECT_EQ(got->completed_part_numbers, std::vector<std::uint32_t>{1});

  // uploadId falls back to directUpload before upload; headers come whole from one place.
  const Result<UploadPlan> single = validate_upload_plan(
      raw_plan(
          R"({"requiredHeaders":{"a":"top","b":"top"},"partCount":1,"uploadUrl":"top",)"
          R"("upload":{"uploadId":"up","partSize":4,"fileSize":4,"requiredHeaders":{"a":"up"}},)"
          R"("directUpload":{"uploadId":"direct","provider":"r2","mode":"s3_single_put"}})"),
      4);
  ASSERT_TRUE(single.ok()) << single.error().text();
  EXPECT_EQ(single->upload_id, "direct");
  // The headers in upload replace the ones at the top level as a unit. Header b exists only at the
  // top and must not be merged in.
  EXPECT_EQ(single->layout, UploadLayout(SinglePut{"top", std::nullopt, {{"a", "up"}}}));
  // No status at the top level: an envelope cannot supply one.
  EXPECT_EQ(single->status, std::nullopt);
}

TEST(ValidateUploadPlan, FillsDefaults) {
  struct Case {
    const char* name;
    std::string extra;
    std::uint32_t want_batch;
    std::string want_content_type;
  };
  // The batch size is held between 1 and 100: 0 becomes 1, "250" becomes 100, 7 stays, and a
  // missing value means 100. A blank content type falls back to the default, but any other is kept
  // untrimmed, leading space included.
  const Case cases[] = {
      {"nothing given", "", 100, "application/octet-stream"},
      {"batch 0, blank content type", R"(,"maxPartBatchSize":0,"contentType":" \t")", 1,
       "application/octet-stream"},
      {"batch over the cap", R"(,"maxPartBatchSize":"250")", 100, "application/octet-stream"},
      {"batch 7, content type kept as received",
       R"(,"maxPartBatchSize":7,"contentType":" text/plain")", 7, " text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing a second argument replaces the helper's default URL field, so the URL is given again
    // here, followed by the fields of the case.
    const Result<UploadPlan> got =
        validate_upload_plan(raw_plan(single_put(3, R"(,"uploadUrl":"u")" + c.extra)), 3);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->max_part_batch_size, c.want_batch);
    EXPECT_EQ(got->content_type, c.want_content_type);
    // An answer without completed parts gives empty lists, not an error.
    EXPECT_TRUE(got->completed_parts.empty());
    EXPECT_TRUE(got->completed_part_numbers.empty());
  }
}

// The whole word has to match once surrounding blanks are removed and case is ignored. A search
// for the word inside the text would accept "incomplete", and a single-PUT plan with that status
// would then pass without an upload URL.
TEST(IsCompletedStatus, MatchesOnlyTheFinishedWords) {
  struct Case {
    const char* input;
    bool want;
  };
  // Trimming goes beyond ASCII: U+00A0 and U+3000, the no-break and the ideographic space, are
  // removed as well.
  const Case cases[] = {
      {"complete", true},
      {"completed", true},
      {"COMPLETED", true},
      {" Complete\t", true},
      {"\u00a0completed\u3000", true},
      {"incomplete", false},
      {"completed_with_errors", false},
      {"not completed", false},
      {"complet", false},
      {"", false},
      {"pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(is_completed_status(c.input), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
