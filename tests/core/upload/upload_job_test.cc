/*
 * Reads JSON text into an UploadJob and checks both outcomes: one table pairs accepted texts with
 * the job each must give, the other lists texts that must be refused. Whole jobs are compared, so
 * a value that is dropped or lands in the wrong field shows.
 */
#include "upload/upload_job.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelmar::core {
namespace {

// A field added to UploadJob has to be added here too, or the table below no longer sees
// differences in it.
bool operator==(const UploadJob& a, const UploadJob& b) {
  return a.paths == b.paths && a.title == b.title && a.message == b.message &&
         a.password == b.password && a.sender_email == b.sender_email &&
         a.recipient_emails == b.recipient_emails && a.expires_in_hours == b.expires_in_hours;
}

TEST(UploadJobTest, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    std::string name;
    std::string text;
    UploadJob want;
  };
  // An unknown key such as "extra" is ignored, strings keep their outer spaces, and null for
  // message reads like an absent key. 4294967295 is 2^32 - 1; the next test refuses the number
  // after it.
  const Case cases[] = {
      {"what the page sends",
       R"({"paths":["/a"," b "],"title":" T ","message":null,"password":"pw",)"
       R"("expiresInHours":24,"recipientEmails":[],"extra":{"x":1}})",
       UploadJob{.paths = {"/a", " b "}, .title = " T ", .password = "pw", .expires_in_hours = 24}},
      {"absent keys", "{}", UploadJob{}},
      {"all seven in the array form", R"([["/a"],"t","m","p","s@x",["r@x"],4294967295])",
       UploadJob{.paths = {"/a"},
                 .title = "t",
                 .message = "m",
                 .password = "p",
                 .sender_email = "s@x",
                 .recipient_emails = {"r@x"},
                 .expires_in_hours = 4294967295u}},
      {"array form stopping early", R"([["/a"],"t"])", UploadJob{.paths = {"/a"}, .title = "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto job = read_record<UploadJob>(c.text);
    ASSERT_TRUE(job.ok()) << job.error().debug();
    EXPECT_TRUE(*job == c.want);
  }
}

TEST(UploadJobTest, RefusesWhatTheCommandMustNotRun) {
  // null is refused for the two lists, though an optional string accepts it. 24.0 fails despite
  // its whole value, and the array form fails with eight items, one more than there are fields.
  const char* texts[] = {
      R"({"paths":null})",
      R"({"recipientEmails":null})",
      R"({"paths":["/a",1]})",
      R"({"expiresInHours":24.0})",
      R"({"expiresInHours":-1})",
      R"({"expiresInHours":4294967296})",
      R"({"title":5})",
      R"([[],null,null,null,null,[],null,null])",
      R"("job")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_record<UploadJob>(text).ok());
  }
}

}  // namespace
}  // namespace pelmar::core
