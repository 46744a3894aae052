/*
 * Exercises the journal that keeps per-file upload progress beside a session's state file. Append
 * changes the shared state in memory and adds one JSON line; replay applies such lines, in order,
 * to a state it is handed; remove deletes the file. The tests start from a state of three files,
 * then compare both the resulting state and the bytes left on disk. Replay matches a line against
 * the record at its index, so a line must carry that record's identity to be applied.
 */
#include "upload/upload_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::mode_of;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

// n must be a single digit, because it becomes one character of the path, name and ids.
// file_record(1) gives /h/f1 with size 10 and time 1001; file_record(2) gives size 20, no time and
// the upload id "old".
UploadResumeFile file_record(int n) {
  const std::string digit(1, static_cast<char>('0' + n));
  return UploadResumeFile{
      .canonical_path = "/h/f" + digit,
      .name = "f" + digit,
      .size = static_cast<std::uint64_t>(n) * 10,
      .modified_unix_nanos = n == 2 ? std::nullopt : std::optional<std::uint64_t>(1000 + n),
      .file_id = digit + "1111111-1111-4111-8111-111111111111",
      .plan_request_id = digit + "2222222-2222-4222-8222-222222222222",
      .upload_id = n == 2 ? std::optional<std::string>("old") : std::nullopt,
      .completed_crc32 = std::nullopt,
  };
}

// Three files; the third has no modification time and an upload id already.
UploadResumeState three_file_state() {
  UploadResumeState state;
  state.server_url = "https://s.example";
  state.creation_request_id = "00000000-0000-4000-8000-000000000000";
  state.files = {file_record(0), file_record(1), file_record(2)};
  return state;
}

// Compact style keeps the record on one line. The line feed added here is what marks the line as
// complete: replay drops a last line that lacks it.
std::string line(std::uint64_t index, const UploadResumeFile& file, std::string_view route) {
  return write_record(UploadJournalRecord{index, file, std::string(route)}, JsonStyle::Compact) +
         "\n";
}

// Works on its own copy of the record, so the identity fields stay as they were and only the
// progress fields change. Passing nullopt clears a value rather than leaving it alone.
UploadResumeFile with_upload(UploadResumeFile file, std::optional<std::string> upload_id,
                             std::optional<std::uint32_t> crc) {
  file.upload_id = std::move(upload_id);
  file.completed_crc32 = crc;
  return file;
}

class UploadJournalTest : public ::testing::Test {
 protected:
  fs::path journal() const { return dir / "s.journal"; }

  TempDir dir;
  // Has to stay below dir, since members are initialised in the order they are declared. The tests
  // do not create this file; its path serves to locate the journal beside it.
  fs::path state_path = dir / "s.json";
  UploadResumeState state = three_file_state();
};

// The extension is replaced, not appended, so abc.json pairs with abc.journal rather than
// abc.json.journal.
TEST_F(UploadJournalTest, JournalSitsBesideTheStateFile) {
  EXPECT_EQ(upload_journal_path("/c/upload-sessions/abc.json"),
            fs::path("/c/upload-sessions/abc.journal"));
}

TEST_F(UploadJournalTest, ReplayAppliesLinesInOrder) {
  // File 0 has two lines and the later one wins, so it ends with u2 and not u1. File 1 brings the
  // checksum 7 and the route "web", and file 2 starts with the upload id "old".
  const std::string bytes =
      line(0, with_upload(file_record(0), "u1", std::nullopt), "desktop") +
      "\n" +  // empty lines are skipped
      line(1, with_upload(file_record(1), "u9", 7), "web") +
      line(0, with_upload(file_record(0), "u2", std::nullopt), "desktop") +
      line(2, with_upload(file_record(2), std::nullopt, std::nullopt), "desktop");
  put_file(journal(), bytes, 0600);

  ASSERT_TRUE(replay_upload_journal(state_path, state).ok());

  UploadResumeState want = three_file_state();
  want.files[0].upload_id = "u2";
  want.files[1].upload_id = "u9";
  want.files[1].completed_crc32 = 7;
  want.files[2].upload_id.reset();  // a null upload id clears the recorded one
  want.route = "web";               // a later "desktop" line does not move it back
  EXPECT_EQ(state, want);
  // A journal of whole lines is left byte for byte as it was: replay does not consume what it
  // applies.
  EXPECT_EQ(read_file(journal()), bytes);
}

TEST_F(UploadJournalTest, MissingJournalChangesNothing) {
  ASSERT_TRUE(replay_upload_journal(state_path, state).ok());
  EXPECT_EQ(state, three_file_state());
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(UploadJournalTest, TornLastLineIsIgnoredAndCutAway) {
  const std::string good = line(1, with_upload(file_record(1), "u1", std::nullopt), "desktop");
  // The torn line names file 0 and the route "web", while the good line changes file 1 under
  // "desktop". Had the torn line been applied, both the upload id check and the route check below
  // would fail.
  const std::string torn = line(0, with_upload(file_record(0), "u0", std::nullopt), "web");
  struct Case {
    const char* name;
    std::string input;
    std::string want_file;
    bool want_applied;
  };
  // The second case holds a complete JSON record that would parse. It is still discarded, because
  // the missing line feed alone decides that a line is torn.
  const Case cases[] = {
      {"complete lines and a fragment", good + torn.substr(0, torn.size() - 5), good, true},
      {"a whole line without its line feed", good + torn.substr(0, torn.size() - 1), good, true},
      {"one fragment only", torn.substr(0, 20), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replay changes the state in place, so each case needs a new one.
    UploadResumeState replayed = three_file_state();
    put_file(journal(), c.input, 0600);
    ASSERT_TRUE(replay_upload_journal(state_path, replayed).ok());
    // The file is cut back to just after its last line feed, so that a later append starts on a
    // line of its own. With no line feed at all, nothing is left.
    EXPECT_EQ(read_file(journal()), c.want_file);
    EXPECT_EQ(replayed.files[1].upload_id.has_value(), c.want_applied);
    EXPECT_FALSE(replayed.files[0].upload_id.has_value());
    EXPECT_EQ(replayed.route, "desktop");
  }
}

TEST_F(UploadJournalTest, BadLineEndsTheReplay) {
  // The rest of the record stays that of file 1, so the changed id is the sole reason for the
  // mismatch.
  UploadResumeFile other_id = file_record(1);
  other_id.file_id = "99999999-1111-4111-8111-111111111111";
  // Record 2 has no modification time. A line that brings one does not match it: an absent time is
  // compared like a value, not treated as a wildcard.
  UploadResumeFile other_mtime = file_record(2);
  other_mtime.modified_unix_nanos = 5;
  struct Case {
    const char* name;
    std::string bad;
    const char* want;
  };
  // White space is not an empty line, so it is parsed and fails where a bare line feed would be
  // skipped. Index 3 is the first one past the three files. "Web" shows that route names are
  // case-sensitive, and an unknown route shares the message of an identity mismatch.
  const Case cases[] = {
      {"white space only", "   \n", "invalid upload resume journal: "},
      {"not JSON", "{\"index\":\n", "invalid upload resume journal: "},
      {"not a journal record", "{\"index\":0}\n",
       "invalid upload resume journal: missing field `file`"},
      {"index equal to the file count", line(3, file_record(0), "desktop"),
       "invalid upload resume journal index"},
      {"another file id at the index", line(1, other_id, "desktop"),
       "upload resume journal identity mismatch"},
      {"a modification time where there was none", line(2, other_mtime, "desktop"),
       "upload resume journal identity mismatch"},
      {"an unknown route", line(0, file_record(0), "Web"),
       "upload resume journal identity mismatch"},
  };
  // One valid line on each side of the bad one shows where replay stops. There is no rollback: a
  // failed replay leaves the state with the earlier lines applied.
  const std::string before = line(0, with_upload(file_record(0), "u0", std::nullopt), "web");
  const std::string after = line(1, with_upload(file_record(1), "u1", std::nullopt), "desktop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A torn tail too: it must stay on disk when the replay fails.
    const std::string bytes = before + c.bad + after + "{\"ind";
    put_file(journal(), bytes, 0600);
    UploadResumeState replayed = three_file_state();

    const Status status = replay_upload_journal(state_path, replayed);

    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(CoreError::Kind::Other));
    // Only the start is compared, because in some cases the reader's own detail follows the colon.
    EXPECT_THAT(status.error().text(), ::testing::StartsWith(c.want));
    EXPECT_EQ(replayed.files[0].upload_id, "u0");  // the line before it was applied
    EXPECT_EQ(replayed.route, "web");
    EXPECT_FALSE(replayed.files[1].upload_id.has_value());  // the line after it was not
    EXPECT_EQ(read_file(journal()), bytes);
  }
}

TEST_F(UploadJournalTest, UnreadableJournalIsAnIoError) {
  // A directory in the journal's place makes reading fail whatever the user's permissions are.
  // Error 21 is EISDIR on Linux.
  fs::create_directory(journal());
  const Status status = replay_upload_journal(state_path, state);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(CoreError::Kind::Io));
  EXPECT_THAT(status.error().text(), HasSubstr("(os error 21)"));
}

TEST_F(UploadJournalTest, AppendUpdatesTheSessionAndWritesOneLine) {
  SharedUploadState session(three_file_state());
  // Append takes a state holding just the changed file, and the index says where that record
  // belongs in the session. Here files[0] of web_copy goes to slot 1.
  UploadResumeState web_copy = three_file_state();
  web_copy.files = {with_upload(file_record(1), "u1", std::nullopt)};
  web_copy.route = "web";
  UploadResumeState desktop_copy = three_file_state();
  desktop_copy.files = {with_upload(file_record(0), "u0", 42)};

  ASSERT_TRUE(append_upload_journal(state_path, session, 1, web_copy).ok());
  ASSERT_TRUE(append_upload_journal(state_path, session, 0, desktop_copy).ok());

  const UploadResumeState now = session.with_state([](UploadResumeState& s) { return s; });
  UploadResumeState want = three_file_state();
  want.files[0] = desktop_copy.files[0];
  want.files[1] = web_copy.files[0];
  want.route = "web";  // a "desktop" file does not move the session back
  EXPECT_EQ(now, want);
  // The second line says "web" although desktop_copy has the route "desktop": the route written is
  // the session's after the change, not the one passed in.
  EXPECT_EQ(read_file(journal()),
            line(1, web_copy.files[0], "web") + line(0, desktop_copy.files[0], "web"));
  EXPECT_EQ(mode_of(journal()), 0600u);

  // Replaying onto the starting state must end where the session in memory did. This is the
  // property a restart depends on.
  UploadResumeState replayed = three_file_state();
  ASSERT_TRUE(replay_upload_journal(state_path, replayed).ok());
  EXPECT_EQ(replayed, want);
}

TEST_F(UploadJournalTest, AppendRefusesAnIndexWithoutRecord) {
  SharedUploadState session(three_file_state());
  UploadResumeState copy = three_file_state();
  const Status status = append_upload_journal(state_path, session, 3, copy);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "invalid upload resume journal index");
  // The index is checked before the journal is opened, so a refused append does not even create
  // the file.
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(UploadJournalTest, AppendFailureKeepsTheChangeInMemory) {
  fs::create_directory(journal());
  SharedUploadState session(three_file_state());
  UploadResumeState copy = three_file_state();
  copy.files = {with_upload(file_record(0), "u0", std::nullopt)};
  // Memory is changed before the write and is not rolled back when the write fails. A caller that
  // gets this error therefore has a session that is ahead of its journal.
  const Status status = append_upload_journal(state_path, session, 0, copy);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(CoreError::Kind::Io));
  EXPECT_EQ(session.with_state([](UploadResumeState& s) { return s.files[0].upload_id; }), "u0");
}

// File steps changing the same record at once: the journal must hold whole lines in
// the order of the in-memory changes, so that replaying it ends where memory did. The
// last two changes race in every round, which is where a lock released before the
// write would let the journal's order differ from memory's.
TEST_F(UploadJournalTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kRounds = 60;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Appends add to an existing journal, so lines from the previous round would spoil the count
    // below. In the first round there is no file to remove, which is no error.
    ASSERT_TRUE(remove_upload_journal(state_path).ok());
    SharedUploadState session(three_file_state());
    {
      // Declared before the threads so that it outlives them: the vector is destroyed first, and
      // destroying a jthread joins it. The end of this block is thus also the point where all
      // appends are done and the journal can be read.
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
          UploadResumeState copy = three_file_state();
          copy.files = {with_upload(file_record(0), "t" + std::to_string(t), std::nullopt)};
          // Holds each thread until all four are ready, so that the appends really compete.
          start.arrive_and_wait();
          EXPECT_TRUE(append_upload_journal(state_path, session, 0, copy).ok());
        });
      }
    }

    const std::string bytes = read_file(journal());
    std::size_t lines = 0;
    // Each stretch up to a line feed must parse as one record. Two writes mixed together would
    // give a stretch that does not parse, or a wrong number of lines.
    for (std::size_t begin = 0; begin < bytes.size(); ++lines) {
      const std::size_t end = bytes.find('\n', begin);
      ASSERT_NE(end, std::string::npos);
      const Result<UploadJournalRecord> record =
          read_record<UploadJournalRecord>(std::string_view(bytes).substr(begin, end - begin));
      ASSERT_TRUE(record.ok()) << record.error().text();
      begin = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads));

    UploadResumeState replayed = three_file_state();
    ASSERT_TRUE(replay_upload_journal(state_path, replayed).ok());
    // The last line for file 0 wins in a replay. If t2 made the last change in memory, the last
    // line must be t2's as well, or the two states differ here.
    ASSERT_EQ(replayed, session.with_state([](UploadResumeState& s) { return s; }));
  }
}

TEST_F(UploadJournalTest, RemoveJournal) {
  put_file(journal(), "x\n", 0600);
  ASSERT_TRUE(remove_upload_journal(state_path).ok());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(remove_upload_journal(state_path).ok()) << "a missing journal is no error";

  fs::create_directory(journal());
  // With a file inside, the directory could not be removed as an empty one either, so the call has
  // to fail. Unlike a missing journal, this is reported.
  put_file(journal() / "inside", "", 0600);
  const Status status = remove_upload_journal(state_path);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(CoreError::Kind::Io));
  EXPECT_THAT(status.error().text(), HasSubstr("(os error 21)"));
}

}  // namespace
}  // namespace pelmar::core
