/*
 * Pins the JSON text of the upload resume state, of a single file entry and of a journal record,
 * for both reading and writing. A table row holds an input and either the exact text it must be
 * written back as or a piece of the expected error, and a shared template helper runs the rows
 * through the reader under test. Successful reads are compared after being written again, so those
 * rows depend on the writers as well. The state writer is therefore also checked on its own,
 * against a literal text that is then parsed back and compared field by field.
 */
#include "upload/upload_session_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace pelmar::core {
namespace {

using ::testing::HasSubstr;

// The three ids differ so that a writer or reader that mixed up creationRequestId, fileId and
// planRequestId would give a different text.
constexpr char kId1[] = "11111111-1111-4111-8111-111111111111";
constexpr char kId2[] = "22222222-2222-4222-8222-222222222222";
constexpr char kId3[] = "33333333-3333-4333-8333-333333333333";
constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A read either succeeds, and is compared in its written form, or fails with a message
// that contains `error`.
struct Case {
  const char* name;
  std::string input;
  // Compared only when `error` is null, so the failing rows leave it empty.
  std::string want;
  // Null means that the read must succeed. The match is on a substring, so the rest of the message
  // may change without breaking a row.
  const char* error;
};

// Serves the file and journal records. For an UploadResumeState, overload resolution prefers the
// plain function below to this template.
template <class T>
std::string written(const T& value) {
  return write_record(value, JsonStyle::Compact);
}
// The state is written through its own writer, which leaves out hadPassword.
std::string written(const UploadResumeState& value) { return write_upload_resume_state(value); }

// T is deduced from the reader's return type, so a row set is bound to a record type just by the
// function passed in. The ASSERT macros return from this helper only, so after a failed row the
// caller's loop still runs the next ones.
template <class T>
void expect_reads(const Case& c, Result<T> (*read)(std::string_view)) {
  SCOPED_TRACE(c.name);
  const Result<T> got = read(c.input);
  if (c.error != nullptr) {
    // The streamed text is evaluated only if the assertion fails, which is when `got` holds a
    // value that can be dereferenced.
    ASSERT_FALSE(got.ok()) << written(*got);
    EXPECT_THAT(got.error().text(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(written(*got), c.want);
}

// read_record is a template; this wrapper and the next give it the plain one-argument signature
// that expect_reads takes as a pointer.
Result<UploadResumeFile> read_file_record(std::string_view text) {
  return read_record<UploadResumeFile>(text);
}
Result<UploadJournalRecord> read_journal_record(std::string_view text) {
  return read_record<UploadJournalRecord>(text);
}

// Values chosen to strain the format: a quote in the token, a line feed and two-byte UTF-8 in a
// path, the largest 32-bit checksum, and a nanosecond time above 2^53 that would lose digits if it
// went through a double. The second file has every optional absent, and had_password stays unset
// because the writer drops it and the round trip could not restore it.
UploadResumeState two_file_state() {
  UploadResumeState state;
  state.server_url = "https://s.example/";
  state.creation_request_id = kId1;
  state.transfer_id = "t1";
  state.sender_token = "tok\"en";
  state.slug = "sl";
  state.route = "web";
  state.finalize_body_sha256 = kDigest;
  state.finalize_attempted = true;
  state.updated_unix_millis = 1704067200123;
  state.files = {
      {"/h/a b.txt", "dir/a b.txt", 3, 1700000000123456789, kId2, kId3, "up-1", 4294967295},
      {"/h/\xc3\xa9\n.bin", "\xc3\xa9\n.bin", 0, std::nullopt, kId3, kId2, std::nullopt,
       std::nullopt},
  };
  return state;
}

TEST(UploadResumeStateRecord, WritesCompactKeysInOrderWithNullForAbsentOptionals) {
  // The second file's part uses ordinary literals, since \xc3\xa9 must become raw bytes and a raw
  // literal would keep the backslashes. It expects the UTF-8 bytes unescaped and the line feed as
  // a backslash and an n.
  const std::string want =
      R"({"version":2,"serverUrl":"https://s.example/","creationRequestId":")" + std::string(kId1) +
      R"(","transferId":"t1","senderToken":"tok\"en","slug":"sl","route":"web",)"
      R"("finalizeBodySha256":")" +
      kDigest +
      R"(","finalizeAttempted":true,"updatedUnixMillis":1704067200123,"files":[)"
      R"({"canonicalPath":"/h/a b.txt","name":"dir/a b.txt","size":3,)"
      R"("modifiedUnixNanos":1700000000123456789,"fileId":")" +
      kId2 + R"(","planRequestId":")" + kId3 +
      R"(","uploadId":"up-1","completedCrc32":4294967295},)"
      "{\"canonicalPath\":\"/h/\xc3\xa9\\n.bin\",\"name\":\"\xc3\xa9\\n.bin\",\"size\":0,"
      R"("modifiedUnixNanos":null,"fileId":")" +
      kId3 + R"(","planRequestId":")" + kId2 + R"(","uploadId":null,"completedCrc32":null}]})";
  const UploadResumeState state = two_file_state();
  EXPECT_EQ(write_upload_resume_state(state), want);

  // Parses the expected literal rather than the writer's output, so the reader is tested even if
  // the writer is wrong.
  const Result<UploadResumeState> back = parse_upload_resume_state(want);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, state);
}

TEST(UploadResumeStateRecord, LeavesOutAbsentDigestAndNeverWritesHadPassword) {
  UploadResumeState state = two_file_state();
  state.version = 1;
  state.transfer_id.reset();
  state.sender_token.reset();
  state.slug.reset();
  state.finalize_body_sha256.reset();
  state.finalize_attempted = false;
  // Set on purpose: the key's absence below then shows that the writer drops it, not that there
  // was nothing to write.
  state.had_password = true;
  state.files.resize(1);
  const std::string text = write_upload_resume_state(state);
  // The match runs unbroken from transferId to finalizeAttempted. It shows that absent transfer
  // fields become null, while an absent digest leaves no key at all between route and
  // finalizeAttempted.
  EXPECT_THAT(text, HasSubstr(R"("transferId":null,"senderToken":null,"slug":null,)"
                              R"("route":"web","finalizeAttempted":false,)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("finalizeBodySha256")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hadPassword")));
}

TEST(UploadResumeStateRecord, ReaderTable) {
  // The input leaves out the three optional keys of a file; `file_out` is the same file written
  // back, with each of them as null.
  const std::string files = R"("files":[{"canonicalPath":"/a","name":"a","size":1,"fileId":"f",)"
                            R"("planRequestId":"p"}])";
  const std::string file_out =
      R"("files":[{"canonicalPath":"/a","name":"a","size":1,"modifiedUnixNanos":null,)"
      R"("fileId":"f","planRequestId":"p","uploadId":null,"completedCrc32":null}])";
  // An unfinished object that rows complete with their own keys, so a row's text shows mainly what
  // it is about.
  const std::string head = R"({"version":2,"serverUrl":"s","creationRequestId":"c",)";
  const std::string absent_transfer = R"("transferId":null,"senderToken":null,"slug":null,)";
  // A missing finalizeAttempted reads as false, yet an explicit null is an error, unlike the
  // optionals, where null and missing mean the same. Version 256 is one more than a byte can hold.
  // The "serverUrl twice" row relies on `head` already containing that key.
  const Case cases[] = {
      {"version 2, optionals missing, unknown keys skipped",
       head + R"("route":"desktop","futureField":{"a":[1,null]},"updatedUnixMillis":7,)" + files +
           "}",
       head + absent_transfer + R"("route":"desktop","finalizeAttempted":false,)" +
           R"("updatedUnixMillis":7,)" + file_out + "}",
       nullptr},
      {"optionals given as null read as absent",
       head + absent_transfer + R"("route":"desktop","finalizeBodySha256":null,)" +
           R"("updatedUnixMillis":7,)" + files + "}",
       head + absent_transfer + R"("route":"desktop","finalizeAttempted":false,)" +
           R"("updatedUnixMillis":7,)" + file_out + "}",
       nullptr},
      {"version 1 with hadPassword, keys in another order, white space around",
       " \n" + std::string(R"({"hadPassword":false,"route":"web","updatedUnixMillis":0,)") +
           R"("creationRequestId":"c","serverUrl":"s","version":1,)" + files + "} \n",
       R"({"version":1,"serverUrl":"s","creationRequestId":"c",)" + absent_transfer +
           R"("route":"web","finalizeAttempted":false,"updatedUnixMillis":0,)" + file_out + "}",
       nullptr},
      {"finalizeAttempted null is refused",
       head + R"("route":"desktop","finalizeAttempted":null,"updatedUnixMillis":7,)" + files + "}",
       "", "invalid type: null"},
      {"version beyond 255",
       R"({"version":256,"serverUrl":"s","creationRequestId":"c","route":"web",)"
       R"("updatedUnixMillis":7,)" +
           files + "}",
       "", "invalid value"},
      {"updatedUnixMillis negative",
       head + R"("route":"desktop","updatedUnixMillis":-1,)" + files + "}", "", "invalid value"},
      {"missing route", head + R"("updatedUnixMillis":7,)" + files + "}", "",
       "missing field `route`"},
      {"missing files", head + R"("route":"web","updatedUnixMillis":7})", "",
       "missing field `files`"},
      {"serverUrl twice",
       head + R"("serverUrl":"t","route":"web","updatedUnixMillis":7,)" + files + "}", "",
       "duplicate field `serverUrl`"},
      {"a string instead of the record", R"("state")", "", "expected struct UploadResumeState"},
      {"a file that is not a record", head + R"("route":"web","updatedUnixMillis":7,"files":[1]})",
       "", "expected struct UploadResumeFile"},
      {"trailing bytes", head + R"("route":"web","updatedUnixMillis":7,)" + files + "}x", "",
       "trailing"},
  };
  for (const Case& c : cases) expect_reads(c, &parse_upload_resume_state);
}

TEST(UploadResumeFileRecord, ReaderTable) {
  const std::string ids = R"("fileId":"f","planRequestId":"p")";
  // The good row takes size and checksum to their limits, 2^64-1 and 2^32-1; 4294967296 is one
  // past the latter and is refused. 3.0 is refused too, although its value is whole, because an
  // integer must be written without a fraction.
  const Case cases[] = {
      {"all eight keys and an unknown one",
       R"({"x":1,"canonicalPath":"/a","name":"a","size":18446744073709551615,)"
       R"("modifiedUnixNanos":5,)" +
           ids + R"(,"uploadId":"u","completedCrc32":4294967295})",
       R"({"canonicalPath":"/a","name":"a","size":18446744073709551615,"modifiedUnixNanos":5,)" +
           ids + R"(,"uploadId":"u","completedCrc32":4294967295})",
       nullptr},
      {"size as a string", R"({"canonicalPath":"/a","name":"a","size":"3",)" + ids + "}", "",
       "invalid type"},
      {"size with a fraction", R"({"canonicalPath":"/a","name":"a","size":3.0,)" + ids + "}", "",
       "invalid type"},
      {"completedCrc32 beyond 32 bits",
       R"({"canonicalPath":"/a","name":"a","size":3,"completedCrc32":4294967296,)" + ids + "}", "",
       "invalid value"},
      {"modifiedUnixNanos negative",
       R"({"canonicalPath":"/a","name":"a","size":3,"modifiedUnixNanos":-1,)" + ids + "}", "",
       "invalid value"},
      {"fileId twice", R"({"canonicalPath":"/a","name":"a","size":3,"fileId":"g",)" + ids + "}", "",
       "duplicate field `fileId`"},
      {"canonicalPath missing", R"({"name":"a","size":3,)" + ids + "}", "",
       "missing field `canonicalPath`"},
      {"uploadId of the wrong type",
       R"({"canonicalPath":"/a","name":"a","size":3,"uploadId":7,)" + ids + "}", "",
       "invalid type"},
  };
  for (const Case& c : cases) expect_reads(c, &read_file_record);
}

TEST(UploadJournalRecordLine, ReaderTable) {
  const std::string file = R"({"canonicalPath":"/a","name":"a","size":1,"modifiedUnixNanos":null,)"
                           R"("fileId":"f","planRequestId":"p","uploadId":null,)"
                           R"("completedCrc32":9})";
  // The first row gives route before index and expects it last: the written order is fixed and
  // does not follow the input. White space alone ends in an EOF error and does not count as an
  // empty record.
  const Case cases[] = {
      {"complete line", R"({"route":"web","index":2,"file":)" + file + "}",
       R"({"index":2,"file":)" + file + R"(,"route":"web"})", nullptr},
      {"route missing", R"({"index":2,"file":)" + file + "}", "", "missing field `route`"},
      {"index negative", R"({"index":-2,"route":"web","file":)" + file + "}", "", "invalid value"},
      {"file not a record", R"({"index":2,"route":"web","file":"x"})", "",
       "expected struct UploadResumeFile"},
      {"only white space", "   ", "", "EOF"},
  };
  for (const Case& c : cases) expect_reads(c, &read_journal_record);
}

}  // namespace
}  // namespace pelmar::core
