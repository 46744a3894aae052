/*
 * Runs whole uploads against a service that can be told to fail or stall, and judges them by the
 * final progress event, the requests the service counted and the session files left on disk. The
 * resume tests run the same job twice, with the kept state file as the link between the runs.
 * Faults are added before the run they are meant for, and counts are reset between runs where a
 * test looks at the second run's requests alone.
 */
#include "upload/upload_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crc32.h"
#include "core/upload/upload_engine_support.h"
#include "support/wait_until.h"
#include "upload/upload_session_records.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_file;

constexpr std::uint64_t kMiB = 1 << 20;

// Bytes that differ from part to part, so a part sent in the wrong place shows.
std::string patterned(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) & 0xff);
  return bytes;
}

// Parts of 5 MiB from 6 MiB on, so a multipart file stays small.
class UploadRunTest : public testing::UploadEngineTest {
 protected:
  // With these sizes an 11 MiB file goes out in parts of 5, 5 and 1 MiB. The resume test below
  // counts on there being three.
  std::vector<std::string> service_flags() const override {
    return {"--part-size", std::to_string(5 * kMiB), "--multipart-threshold",
            std::to_string(6 * kMiB)};
  }

  // A state that does not parse is recorded as a failure and replaced by an empty one. ASSERT_TRUE
  // cannot be used here, as it needs a function that returns void.
  UploadResumeState stored_state() {
    auto parsed = parse_upload_resume_state(read_file(state_file()));
    EXPECT_TRUE(parsed.ok()) << parsed.error().debug();
    return parsed.ok() ? *parsed : UploadResumeState{};
  }
};

TEST_F(UploadRunTest, FilesArriveWithTheirContentAndTheLinkIsReported) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
    std::string selected;                                    // relative path of the root
  };
  const std::vector<Case> cases = {
      {"empty file", {{"a/empty.txt", ""}}, "a/empty.txt"},
      {"a few bytes", {{"b/note.txt", "hello"}}, "b/note.txt"},
      {"multipart with a short last part", {{"c/big.bin", patterned(11 * kMiB + 3)}}, "c/big.bin"},
      {"folder tree",
       {{"d/tree/one.txt", "one"}, {"d/tree/sub/two.txt", "two"}, {"d/tree/sub/deeper/3", ""}},
       "d/tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> want_crc;
    for (const auto& [relative, bytes] : c.files) {
      put_source(relative, bytes);
      // Drops the two characters of the case's own folder, since names at the service begin with
      // the selected root: d/tree/sub/two.txt is expected as tree/sub/two.txt.
      want_crc[relative.substr(2)] = crc32_hex(crc32_of(bytes));
    }
    // Transfers of earlier cases stay in the service, so each case checks for exactly one more
    // than before.
    const std::size_t transfers_before = transfers().size();

    const ProgressEvent done = run(job_of({sources_ / c.selected}));

    ASSERT_EQ(done.phase, "done") << done.error.value_or("");
    ASSERT_TRUE(done.link.has_value());
    EXPECT_FALSE(done.link->empty());
    ASSERT_TRUE(done.slug.has_value());
    const Json all = transfers();
    ASSERT_EQ(all.size(), transfers_before + 1);
    // The service lists transfers by id, not by age: find this run's by its slug.
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const Json& t) { return t["slug"] == *done.slug; });
    ASSERT_NE(found, all.end());
    const Json& transfer = *found;
    EXPECT_TRUE(transfer["finalized"].get<bool>());
    std::map<std::string, std::string> got_crc;
    for (const Json& file : transfer["files"]) {
      // A file without a checksum appears as "missing", which matches no expected value and is
      // readable in the failure message.
      got_crc[file["name"].get<std::string>()] =
          file["crc32"].is_null() ? "missing" : file["crc32"].get<std::string>();
    }
    EXPECT_EQ(got_crc, want_crc);
    EXPECT_TRUE(session_files().empty()) << "state file or journal left behind";
  }
}

TEST_F(UploadRunTest, NonRetryableFailureAbortsUnfinishedUploadsAndRemovesTheSession) {
  const auto first = put_source("one.txt", "first file");
  const auto second = put_source("two.txt", "second file");
  // times -1 keeps the fault active for every matching request, so no retry can get past it.
  // Status 400 ends the run at once, whereas the 503 in the next test is retried.
  add_fault({{"method", "POST"}, {"path", "*/complete"}, {"status", 400}, {"times", -1}});

  const ProgressEvent ended = run(job_of({first, second}));

  EXPECT_EQ(ended.phase, "error");
  EXPECT_EQ(ended.error, "INJECTED_FAULT");
  // Both files were initialised and neither completed: each is aborted once, through
  // the transfer's own path with the sender token.
  EXPECT_EQ(requests("DELETE", "/api/transfers/*/uploads/*"), 2u);
  EXPECT_TRUE(session_files().empty());
}

TEST_F(UploadRunTest, RetryableFailureKeepsTheSessionAndAbortsNothing) {
  const auto file = put_source("one.txt", "first file");
  add_fault({{"method", "POST"}, {"path", "*/complete"}, {"status", 503}, {"times", -1}});

  const ProgressEvent ended = run(job_of({file}));

  EXPECT_EQ(ended.phase, "error");
  // The completion is tried three times before the run gives up. The upload may still succeed
  // later, so it is not aborted.
  EXPECT_EQ(requests("POST", "*/complete"), 3u);
  EXPECT_EQ(requests("DELETE", "*"), 0u);
  const UploadResumeState kept = stored_state();
  ASSERT_EQ(kept.files.size(), 1u);
  // An upload id without a checksum is the mark of a file that was initialised but not completed,
  // and it is what lets the next run continue.
  EXPECT_TRUE(kept.files[0].upload_id.has_value());
  EXPECT_FALSE(kept.files[0].completed_crc32.has_value());

  // The next run picks the same upload up and finishes it.
  ASSERT_TRUE(admin_post("/__dev/reset", Json::object()).is_object());
  const ProgressEvent done = run(job_of({file}));
  EXPECT_EQ(done.phase, "done") << done.error.value_or("");
  EXPECT_EQ(requests("POST", "/api/desktop/v1/uploads/init"), 0u) << "initialised again";
}

TEST_F(UploadRunTest, CancelledUploadResumesWithoutResendingStoredParts) {
  const auto big = put_source("big.bin", patterned(11 * kMiB));
  // The first PUT goes through; the others stall until the faults are cleared and are
  // then refused, so they never store anything.
  add_fault({{"method", "PUT"},
             {"path", "/storage/*"},
             {"skip", 1},
             {"times", -1},
             {"delayMs", 600000},
             {"status", 503}});
  auto cancel = make_cancel_flag();
  // run() blocks until the upload ends, so the cancel has to come from another thread. If the wait
  // times out, the flag is set all the same and the run can still end.
  std::jthread canceller([&] {
    // The refused PUTs are never answered by the storage's route: one answered PUT is the
    // stored first part.
    EXPECT_TRUE(testing::wait_until(
        [&] { return answered("PUT", "/storage/*") == 1 && requests("PUT", "/storage/*") >= 3; },
        120s, "the first part stored and the other two stalled"));
    cancel->cancel();
  });
  const ProgressEvent cancelled = run(job_of({big}), cancel);
  canceller.join();
  EXPECT_EQ(cancelled.phase, "cancelled") << cancelled.error.value_or("");
  const UploadResumeState after_cancel = stored_state();
  ASSERT_EQ(after_cancel.files.size(), 1u);
  ASSERT_TRUE(after_cancel.files[0].upload_id.has_value());

  // Clears the first run's counts. Of the three parts one is stored already, so the second run
  // must send exactly two.
  reset_stats();
  const ProgressEvent done = run(job_of({big}));

  ASSERT_EQ(done.phase, "done") << done.error.value_or("");
  EXPECT_EQ(requests("PUT", "/storage/*"), 2u) << "the stored part was sent again";
  // The second run sends the create request again, with the request id kept in the state file.
  // That id ties it to the transfer the cancelled run had begun.
  const Json create = admin_get("/__dev/stats")["last"]["POST /api/desktop/v1/transfers"];
  EXPECT_THAT(create["body"].dump(), HasSubstr(after_cancel.creation_request_id));
  // The checksum covers the whole file, so the part stored before the cancel and the two sent
  // after it must fit together.
  EXPECT_EQ(transfers().back()["files"][0]["crc32"], crc32_hex(crc32_of(patterned(11 * kMiB))));
}

TEST_F(UploadRunTest, OtherOptionsAfterAnAttemptedFinalizeAreRefusedAndChangeNothing) {
  const auto file = put_source("one.txt", "first file");
  add_fault({{"method", "POST"}, {"path", "*/finalize"}, {"status", 500}, {"times", -1}});
  const ProgressEvent failed = run(job_of({file}));
  ASSERT_EQ(failed.phase, "error");
  // Finalize is tried five times. A status of 500 does not tell whether the service had already
  // acted, which is why the attempt is recorded in the state.
  EXPECT_EQ(requests("POST", "*/finalize"), 5u);
  EXPECT_TRUE(stored_state().finalize_attempted) << "a finalize that may have run is kept";
  // The exact bytes are kept for comparison: a refused run must leave the state untouched, so that
  // the original job can still be retried from it.
  const std::string before = read_file(state_file());

  UploadJob changed = job_of({file});
  changed.title = "Another title";
  const ProgressEvent refused = run(changed);

  EXPECT_EQ(refused.phase, "error");
  EXPECT_EQ(refused.error,
            "upload options differ from a transfer whose finalization may already have "
            "succeeded; retry with the exact original title, message, password, sender, "
            "recipients, and expiry, or start a new transfer");
  EXPECT_EQ(read_file(state_file()), before);
}

TEST_F(UploadRunTest, RateLimitedInitHoldsBackTheNextInitialisation) {
  const auto file = put_source("one.txt", "first file");
  // Without "times" this fault fires once: the first init is refused and the second goes through,
  // which gives the two requests counted below.
  add_fault({{"method", "POST"},
             {"path", "/api/desktop/v1/uploads/init"},
             {"status", 429},
             {"body", {{"retryAfterSeconds", 12}}}});
  const MonoTime start = clock().now();

  const ProgressEvent done = run(job_of({file}));

  EXPECT_EQ(done.phase, "done") << done.error.value_or("");
  EXPECT_EQ(requests("POST", "/api/desktop/v1/uploads/init"), 2u);
  // Measured on the fixture's clock: it must have moved by at least the 12 seconds named in the
  // refusal's body.
  EXPECT_GE(clock().now() - start, 12s);
}

// The selected folder is swapped, while the transfer is being created, for another one
// holding a file of the same name, size and time: the run ends in the change error and
// no byte of the other file goes out.
TEST_F(UploadRunTest, AFolderSwappedInAfterTheStartIsNeverSent) {
  const auto selected = sources_ / "Sel";
  const auto other = sources_ / "other";
  put_source("Sel/f.bin", "hello");
  put_source("other/f.bin", "HELLO");
  // Both files hold five bytes, and now share the same time too, so neither size nor time can tell
  // them apart.
  std::filesystem::last_write_time(other / "f.bin",
                                   std::filesystem::last_write_time(selected / "f.bin"));
  // Holds the creation request for up to ten minutes. By then the folder has been scanned but no
  // content has been sent, which is the moment the swap has to hit.
  add_fault({{"method", "POST"}, {"path", "/api/desktop/v1/transfers"}, {"delayMs", 600000}});

  // Written by the upload thread and read after the join, so it needs no lock. It is declared
  // first so that it outlives the thread.
  ProgressEvent ended;
  std::jthread upload([&] { ended = run(job_of({selected})); });
  const bool stalled = testing::wait_until(
      [&] {
        const Json faults = admin_get("/__dev/stats")["faults"];
        return !faults.empty() && faults[0]["fired"].get<int>() >= 1;
      },
      60s, "the transfer creation to be held", 20ms);
  if (stalled) {
    std::filesystem::rename(selected, sources_ / "Sel.orig");
    std::filesystem::rename(other, selected);
  }
  // Released even if the wait timed out, as the join below would otherwise last until the delay
  // runs out.
  admin_post("/__dev/faults/release", Json::object());
  upload.join();

  ASSERT_TRUE(stalled) << "the transfer was never requested";
  EXPECT_EQ(ended.phase, "error");
  EXPECT_EQ(ended.error, "upload source changed while it was being opened: Sel/f.bin");
  EXPECT_EQ(requests("PUT", "/storage/*"), 0u);
}

TEST_F(UploadRunTest, FailedScanReportsOneErrorAndOpensNoSession) {
  testing::EventLog log;
  // Called directly with a log as its sink, because this test needs the complete list of events
  // and run() returns a single one.
  run_upload(shared_client(), job_of({sources_ / "missing"}), "task-1", log.sink(),
             make_cancel_flag());
  const std::vector<ProgressEvent> events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "error");
  EXPECT_EQ(events[0].total_bytes, 0u);
  // The scan comes before any session is opened, so a failed scan leaves not even the sessions
  // folder behind.
  EXPECT_FALSE(std::filesystem::exists(sessions_dir()));
}

}  // namespace
}  // namespace pelmar::core
