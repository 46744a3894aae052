/*
 * Tests how an upload session is opened, with real files in a temporary folder and a clock set by
 * hand. Opening identifies the selected files, takes a lock named after the server and those
 * files, and then resumes a matching stored state, takes it over for changed options, refuses, or
 * starts a new one. The fixture's helper `stored` plants a state by opening a session, editing it,
 * writing it back and releasing its lock, so that a later open can find it. Many tests compare a
 * snapshot of the sessions folder before and after, to show that a refusal or a plain resume
 * writes nothing. The lock name, the timestamp and the rules for a usable state are tested
 * separately, without the fixture.
 */
#include "upload/upload_session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "base/uuid.h"
#include "core/upload/upload_engine_support.h"
#include "support/temp_dir.h"
#include "upload/finalize_body.h"
#include "upload/upload_journal.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using ::testing::HasSubstr;
using testing::mode_of;
using testing::put_file;
using testing::read_file;
using testing::TempDir;

constexpr char kServer[] = "https://s.example";
// Two bodies that differ only in the title, which is enough to change the finalize digest and so
// to count as changed options.
constexpr char kBody[] = R"({"title":"first"})";
constexpr char kOtherBody[] = R"({"title":"second"})";
constexpr char kHeld[] = "these files are already being uploaded by another pelmar process";
constexpr char kOptionsDiffer[] =
    "upload options differ from a transfer whose finalization may already have succeeded; "
    "retry with the exact original title, message, password, sender, recipients, and expiry, "
    "or start a new transfer";

// The digest covers the creation request id as well as the body, so the same body gives a
// different digest in another session. EXPECT is used because ASSERT cannot return from a function
// with a result; a failure yields an empty string.
std::string digest_of(std::string_view body, const std::string& creation_request_id) {
  Result<std::string> digest = finalize_body_sha256(body, creation_request_id);
  EXPECT_TRUE(digest.ok());
  return digest.ok() ? *digest : std::string();
}

// Every file in a folder with its bytes, to prove that nothing was rewritten.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Keyed by name, so a file that was added, removed or renamed makes two snapshots differ just as
  // changed bytes do.
  for (const std::string& name : dir_entries(dir)) files[name] = read_file(dir / name);
  return files;
}

void expect_other(const Result<UploadSession>& got, std::string_view text) {
  // Must be an ASSERT: the lines below read the error, which is there only if the open failed.
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(CoreError::Kind::Other)) << got.error().debug();
  EXPECT_EQ(got.error().text(), text);
}

TEST(UploadLockName, HashesTheServerAndTheFileIdentities) {
  const std::vector<UploadFileIdentity> one = {{"/h/a.txt", "a.txt", 3, std::nullopt}};
  EXPECT_EQ(upload_lock_identity_json(kServer, one),
            R"(["https://s.example",[{"canonicalPath":"/h/a.txt","name":"a.txt","size":3,)"
            R"("modifiedUnixNanos":null}]])");
  // SHA-256 of "pelmar-upload-resume-lock-v1", a zero byte and the JSON above.
  EXPECT_EQ(upload_lock_file_name(kServer, one),
            ".aaf7134b88db98363526c4eaee20ee40ec41e1bec02642cfaa98f2d3118d2b6e.lock");
  EXPECT_NE(upload_lock_file_name("https://t.example", one), upload_lock_file_name(kServer, one));

  const std::vector<UploadFileIdentity> odd = {
      {"/h/q\"b\\s/\x01\t\xc3\xa9", "n", 0, 1700000000123456789}};
  EXPECT_EQ(upload_lock_identity_json("s", odd),
            "[\"s\",[{\"canonicalPath\":\"/h/q\\\"b\\\\s/\\u0001\\t\xc3\xa9\",\"name\":\"n\","
            "\"size\":0,\"modifiedUnixNanos\":1700000000123456789}]]");
}

TEST(UploadStateTimestamp, WallClockMillisecondsSinceTheEpoch) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    WallTime wall;
    std::uint64_t want;
  };
  // 1704067200123999999 ns is 1704067200123.999999 ms and is cut, not rounded, to 1704067200123. A
  // time 5 ms before the epoch gives 0, as the unsigned result would otherwise wrap to a huge
  // number.
  const Case cases[] = {
      {"sub-millisecond part dropped", WallTime(nanoseconds(1'704'067'200'123'999'999)),
       1'704'067'200'123},
      {"the epoch", WallTime(), 0},
      {"before the epoch", WallTime(nanoseconds(-5'000'000)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_state_timestamp_millis(ManualClock(c.wall)), c.want);
  }
}

// The smallest state that passes: version 2 by default, a digest of 64 lower-case hex digits, one
// file and no transfer. The table rows start from it, so a refusal comes from what the row
// changed.
UploadResumeState usable_state() {
  UploadResumeState state;
  state.server_url = kServer;
  state.creation_request_id = "11111111-1111-4111-8111-111111111111";
  state.finalize_body_sha256 = std::string(64, 'a');
  state.files = {{"/h/a", "a", 1, std::nullopt, "22222222-2222-4222-8222-222222222222",
                  "33333333-3333-4333-8333-333333333333", std::nullopt, std::nullopt}};
  return state;
}

// Sets the three transfer fields together, since a state holding only some of them is not usable.
void with_transfer(UploadResumeState& s) {
  s.transfer_id = "t";
  s.sender_token = "k";
  s.slug = "g";
}

// What the earlier format wrote: no digest, and whether a password was set.
void as_version_1(UploadResumeState& s) {
  s.version = 1;
  s.finalize_body_sha256.reset();
  s.had_password = true;
}

TEST(UsableResumeState, Table) {
  struct Case {
    const char* name;
    std::function<void(UploadResumeState&)> change;
    bool want;
  };
  // Version 2 needs a digest and version 1 must not have one; version 1 needs hadPassword instead.
  // Progress in a file, or an attempted finalize, is accepted only together with a transfer.
  const Case cases[] = {
      {"fresh version 2", [](UploadResumeState&) {}, true},
      {"upper-case digest",
       [](UploadResumeState& s) { s.finalize_body_sha256 = std::string(64, 'A'); }, false},
      {"digest of 63 digits",
       [](UploadResumeState& s) { s.finalize_body_sha256 = std::string(63, 'a'); }, false},
      {"version 2 without digest", [](UploadResumeState& s) { s.finalize_body_sha256.reset(); },
       false},
      {"version 1", as_version_1, true},
      {"version 1 without hadPassword",
       [](UploadResumeState& s) {
         as_version_1(s);
         s.had_password.reset();
       },
       false},
      {"version 1 with a digest",
       [](UploadResumeState& s) {
         as_version_1(s);
         s.finalize_body_sha256 = std::string(64, 'a');
       },
       false},
      {"version 1 finalize attempted",
       [](UploadResumeState& s) {
         as_version_1(s);
         with_transfer(s);
         // With a transfer and its only file complete, nothing else is amiss, so the refusal comes
         // from version 1 being combined with an attempted finalize.
         s.files[0].completed_crc32 = 1;
         s.finalize_attempted = true;
       },
       false},
      {"version 3", [](UploadResumeState& s) { s.version = 3; }, false},
      {"braced creation id",
       [](UploadResumeState& s) {
         // UUIDs must have the plain hyphenated form. Braces or missing hyphens are refused, while
         // the next row shows that upper-case digits are accepted.
         s.creation_request_id = "{11111111-1111-4111-8111-111111111111}";
       },
       false},
      {"upper-case creation id",
       [](UploadResumeState& s) { s.creation_request_id = "AAAAAAAA-1111-4111-8111-111111111111"; },
       true},
      {"no files", [](UploadResumeState& s) { s.files.clear(); }, false},
      {"file id of 32 digits",
       [](UploadResumeState& s) { s.files[0].file_id = "22222222222242228222222222222222"; },
       false},
      {"plan request id not a UUID", [](UploadResumeState& s) { s.files[0].plan_request_id = "p"; },
       false},
      {"empty name", [](UploadResumeState& s) { s.files[0].name.clear(); }, false},
      {"empty canonical path", [](UploadResumeState& s) { s.files[0].canonical_path.clear(); },
       false},
      {"route in capitals", [](UploadResumeState& s) { s.route = "Web"; }, false},
      {"web route", [](UploadResumeState& s) { s.route = "web"; }, true},
      {"transfer with progress",
       [](UploadResumeState& s) {
         with_transfer(s);
         s.files[0].upload_id = "u";
       },
       true},
      {"slug without sender token",
       [](UploadResumeState& s) {
         with_transfer(s);
         s.sender_token.reset();
       },
       false},
      {"empty transfer id",
       [](UploadResumeState& s) {
         // The optional is set but empty, which counts as neither a transfer nor its absence.
         with_transfer(s);
         s.transfer_id = "";
       },
       false},
      {"upload id without a transfer", [](UploadResumeState& s) { s.files[0].upload_id = "u"; },
       false},
      {"checksum without a transfer", [](UploadResumeState& s) { s.files[0].completed_crc32 = 0; },
       false},
      {"finalize attempted without a transfer",
       [](UploadResumeState& s) { s.finalize_attempted = true; }, false},
      {"finalize attempted, a file incomplete",
       [](UploadResumeState& s) {
         // The file has no checksum yet, and finalizing is only possible once every file is
         // complete, so the state contradicts itself.
         with_transfer(s);
         s.finalize_attempted = true;
       },
       false},
      {"finalize attempted, every file complete",
       [](UploadResumeState& s) {
         with_transfer(s);
         s.finalize_attempted = true;
         // Zero is a valid checksum. Completeness depends on whether the optional is set, not on
         // its value.
         s.files[0].completed_crc32 = 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadResumeState state = usable_state();
    c.change(state);
    EXPECT_EQ(is_usable_resume_state(state), c.want);
  }
}

// Gives each test two source files and a client for one server. The configuration folder is only
// named, not created, so a test can tell whether an open wrote anything at all.
class UploadSessionStoreTest : public ::testing::Test {
 protected:
  UploadSessionStoreTest() {
    fs::create_directory(dir / "src");
    put_file(dir / "src/a.txt", "abc", 0644);
    put_file(dir / "src/b.txt", "hello", 0644);
    // Scanned once, after the files exist. A test that changes a file later thus leaves the
    // selection out of date, as when a file changes between choosing and uploading.
    scanned = {testing::scanned_file(dir / "src/a.txt"), testing::scanned_file(dir / "src/b.txt")};
  }

  // Only the server address, the configuration directory and the clock are read.
  std::shared_ptr<ApiClient> make_client(std::string server) {
    auto storage = std::make_shared<AuthStorage>();
    storage->config_dir = config;
    SignInState session;
    session.server_url = std::move(server);
    // The client shares the fixture's clock, so advancing that clock also moves the time for
    // clients already made.
    return std::make_shared<ApiClient>(ApiClient::Parts{
        .limits = nullptr,
        .http = nullptr,
        .storage = std::move(storage),
        .credentials = nullptr,
        .clock = clock,
        .session = std::move(session),
    });
  }

  // The selection as scanned when the test began, whatever the files hold now.
  const std::vector<UploadEntry>& entries() const { return scanned; }

  Result<UploadSession> open(std::string_view body = kBody) {
    // Uses whatever `client` points to at the time of the call, which lets a test switch to
    // another server between two opens.
    return open_upload_session(*client, entries(), body);
  }

  // A first session of the selection, stored again with `change` applied, and unlocked.
  // Written through the record's plain writer, which keeps hadPassword the way the
  // version-1 writer did.
  UploadSession stored(const std::function<void(UploadResumeState&)>& change) {
    Result<UploadSession> first = open();
    EXPECT_TRUE(first.ok()) << first.error().text();
    // The EXPECT above does not leave the function, so this keeps a failed open from being
    // dereferenced.
    if (!first.ok()) return {};
    UploadSession session = std::move(first).value();
    change(session.state);
    put_file(session.state_path, write_record(session.state, JsonStyle::Compact), 0600);
    // Without this the test's next open() would be refused as held. The returned session keeps its
    // path and state, which tests use as the expected values.
    release_upload_lock(session);
    return session;
  }

  fs::path sessions() const { return config / "upload-sessions"; }

  TempDir dir;
  fs::path config = dir / "config";
  std::vector<UploadEntry> scanned;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must come after `config` and `clock`: members are initialized in the order of declaration, and
  // make_client reads both.
  std::shared_ptr<ApiClient> client = make_client(kServer);
};

TEST_F(UploadSessionStoreTest, NewSessionIsCreatedAndPersisted) {
  Result<UploadSession> got = open();
  ASSERT_TRUE(got.ok()) << got.error().text();
  const UploadSession& session = *got;
  const UploadResumeState& state = session.state;

  EXPECT_EQ(state.version, 2);
  EXPECT_EQ(state.server_url, kServer);
  EXPECT_TRUE(is_canonical_uuid(state.creation_request_id));
  EXPECT_FALSE(state.transfer_id || state.sender_token || state.slug);
  EXPECT_EQ(state.route, "desktop");
  // Recomputed with the id from the state itself, because that id is random and the digest depends
  // on it.
  EXPECT_EQ(state.finalize_body_sha256, digest_of(kBody, state.creation_request_id));
  EXPECT_FALSE(state.finalize_attempted);
  EXPECT_EQ(state.updated_unix_millis, upload_state_timestamp_millis(*clock));
  ASSERT_EQ(state.files.size(), 2u);
  // Collects five ids, one for the session and two for each of the two files; the loop further
  // down checks that each is canonical and that no two are equal.
  std::vector<std::string> ids = {state.creation_request_id};
  std::vector<UploadFileIdentity> identities;
  for (std::size_t i = 0; i < 2; ++i) {
    const UploadResumeFile& file = state.files[i];
    const Result<UploadFileIdentity> identity = identify_upload_source(entries()[i]);
    ASSERT_TRUE(identity.ok());
    identities.push_back(*identity);
    EXPECT_EQ(file.canonical_path, identity->canonical_path);
    EXPECT_EQ(file.name, identity->name);
    EXPECT_EQ(file.size, identity->size);
    EXPECT_EQ(file.modified_unix_nanos, identity->modified_unix_nanos);
    EXPECT_FALSE(file.upload_id || file.completed_crc32);
    ids.push_back(file.file_id);
    ids.push_back(file.plan_request_id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(is_canonical_uuid(ids[i])) << ids[i];
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }

  EXPECT_EQ(session.state_path.parent_path(), sessions());
  EXPECT_EQ(session.state_path.extension(), ".json");
  EXPECT_TRUE(is_canonical_uuid(session.state_path.stem().string()));
  // The file must hold exactly what the session holds in memory, so a crash right after the open
  // loses nothing.
  EXPECT_EQ(read_file(session.state_path), write_upload_resume_state(state));
  EXPECT_EQ(mode_of(sessions()), 0700u);
  const fs::path lock = sessions() / upload_lock_file_name(kServer, identities);
  EXPECT_EQ(mode_of(lock), 0600u);
  // The full listing shows that no journal or temporary file is left behind. The lock is listed
  // first because its leading dot sorts before a hex digit.
  EXPECT_EQ(
      dir_entries(sessions()),
      (std::vector<std::string>{lock.filename().string(), session.state_path.filename().string()}));
}

TEST_F(UploadSessionStoreTest, NarrowsAnExistingSessionsFolderTo0700) {
  fs::create_directories(sessions());
  // Set explicitly, as the mode given by create_directories depends on the umask.
  ASSERT_EQ(::chmod(sessions().c_str(), 0755), 0);
  ASSERT_TRUE(open().ok());
  EXPECT_EQ(mode_of(sessions()), 0700u);
}

TEST_F(UploadSessionStoreTest, SameFilesAndOptionsResumeWithoutWriting) {
  const UploadSession first = stored([](UploadResumeState& s) {
    with_transfer(s);
    s.route = "web";
    s.files[0].upload_id = "u0";
  });
  // A change journaled after the last persist must come back with the session.
  SharedUploadState shared(first.state);
  UploadResumeState copy = first.state;
  // A journal entry carries one file, so the copy is cut down to the second file and the index 1
  // passed below says where it belongs in the full state.
  copy.files = {first.state.files[1]};
  copy.files[0].completed_crc32 = 77;
  ASSERT_TRUE(append_upload_journal(first.state_path, shared, 1, copy).ok());
  const auto before = snapshot(sessions());
  // With the clock an hour ahead, a state written again with a fresh timestamp would differ from
  // the snapshot.
  clock->advance(std::chrono::hours(1));

  Result<UploadSession> again = open();

  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->state_path, first.state_path);
  // Everything but the journaled checksum is expected as stored, including the old timestamp and
  // the web route.
  UploadResumeState want = first.state;
  want.files[1].completed_crc32 = 77;
  EXPECT_EQ(again->state, want);
  EXPECT_EQ(snapshot(sessions()), before);
}

TEST_F(UploadSessionStoreTest, NewestMatchingStateIsResumed) {
  UploadSession a = stored([](UploadResumeState&) {});
  // With the first state file gone, the next open finds nothing to resume and creates a second
  // session for the same files. The loop then writes both files back.
  fs::remove(a.state_path);
  UploadSession b = stored([](UploadResumeState&) {});
  // Each way round once, so that the directory's own order cannot decide.
  for (const bool a_newer : {true, false}) {
    SCOPED_TRACE(a_newer ? "a newer" : "b newer");
    a.state.updated_unix_millis = a_newer ? 2000 : 1000;
    b.state.updated_unix_millis = a_newer ? 1000 : 2000;
    for (const UploadSession* s : {&a, &b}) {
      put_file(s->state_path, write_upload_resume_state(s->state), 0600);
    }
    // Released only by leaving scope, so the second round can open only if the lock goes with the
    // first round's session.
    Result<UploadSession> got = open();
    ASSERT_TRUE(got.ok()) << got.error().text();
    const UploadSession& want = a_newer ? a : b;
    EXPECT_EQ(got->state_path, want.state_path);
    EXPECT_EQ(got->state, want.state);
  }
}

TEST_F(UploadSessionStoreTest, SecondOpenerIsRefusedWhileTheLockIsHeld) {
  Result<UploadSession> first = open();
  ASSERT_TRUE(first.ok()) << first.error().text();
  const auto before = snapshot(sessions());

  expect_other(open(), kHeld);
  // Other options do not get round the lock, since its name depends on the server and the files
  // but not on the body.
  expect_other(open(kOtherBody), kHeld);
  EXPECT_EQ(snapshot(sessions()), before);

  release_upload_lock(*first);
  Result<UploadSession> after = open();
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->state_path, first->state_path);
}

TEST_F(UploadSessionStoreTest, AnotherServerTakesAnotherLockAndSession) {
  Result<UploadSession> first = open();
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The first session stays open and keeps its lock. The second open succeeds because the server
  // address is part of the lock name.
  client = make_client("https://t.example");
  Result<UploadSession> other = open();
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(other->state_path, first->state_path);
  EXPECT_EQ(other->state.server_url, "https://t.example");
}

TEST_F(UploadSessionStoreTest, ChangedOptionsAfterFinalizeAttemptedAreRefused) {
  const UploadSession first = stored([](UploadResumeState& s) {
    with_transfer(s);
    s.finalize_attempted = true;
    // Every file must be complete, or an attempted finalize makes the state unusable; it would
    // then be passed over and a new session started instead of the refusal tested here.
    for (UploadResumeFile& file : s.files) file.completed_crc32 = 1;
  });
  const auto before = snapshot(sessions());

  expect_other(open(kOtherBody), kOptionsDiffer);
  EXPECT_EQ(snapshot(sessions()), before);

  // The lock was given back: the original options still resume.
  Result<UploadSession> same = open(kBody);
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(same->state_path, first.state_path);
}

TEST_F(UploadSessionStoreTest, ChangedOptionsTakeOverAStateThatCannotHaveBeenFinalized) {
  struct Case {
    const char* name;
    std::function<void(UploadResumeState&)> change;
    bool adopted;
  };
  // Version 1 cannot record an attempted finalize in a usable state, so the decision rests on its
  // progress. A transfer with both files complete may have been finalized and is refused; with
  // a.txt at checksum 9 and b.txt still open it cannot have been, and is adopted.
  const Case cases[] = {
      {"version 2, cancelled before finalizing",
       [](UploadResumeState& s) {
         with_transfer(s);
         s.files[0].upload_id = "u0";
         s.files[0].completed_crc32 = 9;
       },
       true},
      {"version 1 without a transfer", as_version_1, true},
      {"version 1 with a transfer and an incomplete file",
       [](UploadResumeState& s) {
         as_version_1(s);
         with_transfer(s);
         s.files[0].completed_crc32 = 9;
       },
       true},
      {"version 1 with every file complete",
       [](UploadResumeState& s) {
         as_version_1(s);
         with_transfer(s);
         for (UploadResumeFile& file : s.files) file.completed_crc32 = 9;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    const UploadSession first = stored(c.change);
    // A journal line beside it is folded in and the journal removed by the takeover.
    SharedUploadState shared(first.state);
    UploadResumeState copy = first.state;
    copy.files = {first.state.files[1]};
    copy.files[0].upload_id = "u1";
    // An upload id without a transfer would make the state unusable once the journal is folded in,
    // so the row without a transfer gets no journal.
    if (first.state.transfer_id) {
      ASSERT_TRUE(append_upload_journal(first.state_path, shared, 1, copy).ok());
    }
    const auto before = snapshot(sessions());
    // Moves the time on so that the new timestamp of a takeover can be told from the stored one.
    clock->advance(std::chrono::seconds(3));

    Result<UploadSession> got = open(kOtherBody);

    if (!c.adopted) {
      expect_other(got, kOptionsDiffer);
      // The snapshot includes the journal, so a refusal must leave that in place too, not just the
      // state.
      EXPECT_EQ(snapshot(sessions()), before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    // append_upload_journal also applies the change to `shared`, so this is the stored state plus
    // the journaled upload id u1. The lines below add what a takeover changes: version,
    // hadPassword, digest and timestamp.
    UploadResumeState want = shared.with_state([](UploadResumeState& s) { return s; });
    want.version = 2;
    want.had_password.reset();
    // Uses the first session's creation request id, because a takeover keeps that id and replaces
    // only the digest made from it.
    want.finalize_body_sha256 = digest_of(kOtherBody, first.state.creation_request_id);
    want.updated_unix_millis = upload_state_timestamp_millis(*clock);
    EXPECT_EQ(got->state_path, first.state_path);
    EXPECT_EQ(got->state, want);
    EXPECT_EQ(read_file(first.state_path), write_upload_resume_state(want));
    EXPECT_FALSE(fs::exists(upload_journal_path(first.state_path)));
    release_upload_lock(*got);
  }
}

TEST_F(UploadSessionStoreTest, StatesThatDoNotMatchAreLeftAloneAndANewSessionStarts) {
  struct Case {
    const char* name;
    std::function<void(UploadSession&)> change;
  };
  const auto rewrite = [](UploadSession& s) {
    put_file(s.state_path, write_upload_resume_state(s.state), 0600);
  };
  // The first rows are states that differ from the selection in one respect; order counts, and an
  // absent modification time does not match a present one. In the rename rows the content still
  // matches, so only the file name keeps the state from being resumed.
  const Case cases[] = {
      {"another server",
       [&](UploadSession& s) {
         s.state.server_url = "https://t.example";
         rewrite(s);
       }},
      {"the files in another order",
       [&](UploadSession& s) {
         std::swap(s.state.files[0], s.state.files[1]);
         rewrite(s);
       }},
      {"another name",
       [&](UploadSession& s) {
         s.state.files[1].name = "c.txt";
         rewrite(s);
       }},
      {"another modification time",
       [&](UploadSession& s) {
         s.state.files[0].modified_unix_nanos.reset();
         rewrite(s);
       }},
      {"fewer files",
       [&](UploadSession& s) {
         s.state.files.pop_back();
         rewrite(s);
       }},
      {"unusable: upper-case digest",
       [&](UploadSession& s) {
         for (char& c : *s.state.finalize_body_sha256) c = static_cast<char>(std::toupper(c));
         rewrite(s);
       }},
      {"not readable as a state", [](UploadSession& s) { put_file(s.state_path, "{}", 0600); }},
      {"extension in capitals",
       [](UploadSession& s) { fs::rename(s.state_path, s.state_path.parent_path() / "x.JSON"); }},
      {"named only .json",
       [](UploadSession& s) { fs::rename(s.state_path, s.state_path.parent_path() / ".json"); }},
      {"a temporary file",
       [](UploadSession& s) {
         fs::rename(s.state_path, s.state_path.parent_path() / ".x.json.0.tmp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessions());
    UploadSession first = stored([](UploadResumeState&) {});
    c.change(first);
    const auto before = snapshot(sessions());

    Result<UploadSession> got = open();

    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_NE(got->state.creation_request_id, first.state.creation_request_id);
    auto after = snapshot(sessions());
    // Takes the new state out of the listing, and the count of 1 proves that it was there. What
    // remains must equal the old folder, lock file included.
    ASSERT_EQ(after.erase(got->state_path.filename().string()), 1u);
    EXPECT_EQ(after, before);
    release_upload_lock(*got);
  }
}

TEST_F(UploadSessionStoreTest, BrokenJournalOfAMatchingStateFailsTheOpen) {
  const UploadSession first = stored([](UploadResumeState&) {});
  // The state itself matches, so its journal has to be read. Skipping the broken one would
  // silently drop recorded progress, so the open fails instead.
  put_file(upload_journal_path(first.state_path), "not json\n", 0600);
  const auto before = snapshot(sessions());

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);  // the second sees the same error, not a lock still held
    Result<UploadSession> got = open();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().text(), ::testing::StartsWith("invalid upload resume journal: "));
  }
  EXPECT_EQ(snapshot(sessions()), before);
}

TEST_F(UploadSessionStoreTest, ChangedFileSizeIsRefusedBeforeAnythingIsWritten) {
  // The file grows from 5 to 6 bytes, while the scanned entry still says 5.
  put_file(dir / "src/b.txt", "hello!", 0644);
  expect_other(open(), "selected file changed before upload: b.txt");
  // Not even the configuration folder exists, so the size is checked before any folder or lock is
  // made.
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(UploadSessionStoreTest, LockFileThatIsASymbolicLinkIsRefused) {
  std::vector<UploadFileIdentity> identities;
  // The link must have the very name the open will use, so it is derived from the same identities.
  for (const UploadEntry& entry : entries()) identities.push_back(*identify_upload_source(entry));
  fs::create_directories(sessions());
  put_file(dir / "elsewhere", "", 0644);
  // The target is an existing ordinary file, so an open that followed the link would succeed.
  // ELOOP is what open reports for a link it was told not to follow.
  fs::create_symlink(dir / "elsewhere", sessions() / upload_lock_file_name(kServer, identities));

  const Result<UploadSession> got = open();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(CoreError::Kind::Io));
  EXPECT_EQ(got.error().text(), "open upload resume lock: " + os_error_text(ELOOP));
  // Still 0644: had the link been followed, giving the lock its mode of 0600 would have changed
  // the target.
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
}

}  // namespace
}  // namespace pelmar::core
