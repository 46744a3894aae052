/*
 * Runs downloads from the command's answer to their last event. start_download gives back a task
 * id while the work continues on a host thread, so the tests follow that id through the recorded
 * progress events, wait for the terminal one, join the workers and then check that the registry is
 * empty. Cancels are sent only after an observed sign of progress, never after a fixed delay, so
 * they reach a task that is running. A refusal is different: it is the answer itself, with no task
 * and no event.
 */
#include "shell/start_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "shell/transfer_commands.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

using core::testing::read_file;
using core::testing::TempDir;

using testing::args_text;
using testing::is_terminal_event;
using testing::json_of;

class StartDownloadTest : public testing::TransferCommandsTest {
 protected:
  // Apart from the source directory, so a file found here can only have come from the download.
  TempDir destination_;
};

// The page's road: a link resolved to a download id, the download started with it.
TEST_F(StartDownloadTest, AResolvedTransferArrivesWithItsProgressAndOneDoneEvent) {
  // The two texts have 10 and 15 bytes, which gives the 25 expected as totalBytes below.
  put_source("photos/one.jpg", "first file");
  put_source("photos/two.jpg", "the second file");
  const core::Json sent = send({{"paths", {(sources_ / "photos").string()}}});
  ASSERT_TRUE(sent.is_object());
  // From here on there is no sign-in: resolving and downloading have to work with the link alone.
  sign_out();
  const core::Json resolved =
      json_of(resolve_transfer(state(), args_text({{"link", sent["link"]}})));
  ASSERT_TRUE(resolved.is_object());
  // The slash at the end shows that the events repeat destDir exactly as it was given, not in a
  // normalized form.
  const std::string dest_dir = destination_.path().string() + "/";

  const std::string task_id = task_id_of(start_download(
      state(), args_text({{"downloadId", resolved["downloadId"]}, {"destDir", dest_dir}})));
  const auto terminal = host().wait_for_terminal(task_id);
  // The terminal event is emitted from inside the body, which may still be finishing. Without the
  // join, the event list and the task count below could be read too early.
  host().join_workers();

  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "done") << terminal->dump();
  EXPECT_EQ((*terminal)["kind"], "download");
  EXPECT_EQ((*terminal)["destDir"], dest_dir);
  EXPECT_EQ((*terminal)["totalBytes"], 25);
  EXPECT_EQ((*terminal)["fileCount"], 2);
  // A folder was sent, so its name stays part of the path at the destination.
  EXPECT_EQ(read_file(destination_ / "photos/one.jpg"), "first file");
  EXPECT_EQ(read_file(destination_ / "photos/two.jpg"), "the second file");
  const std::vector<core::Json> events = progress_of(task_id);
  ASSERT_GE(events.size(), 2u);
  // The full size is already known in the first event; it does not grow as files arrive.
  EXPECT_EQ(events.front()["totalBytes"], 25);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal_event), 1);
  // With exactly one terminal event in the list, finding it last means that nothing is reported
  // after the end.
  EXPECT_EQ(events.back(), *terminal);
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartDownloadTest, ACancelledDownloadEndsWithOneCancelledEvent) {
  // Sending and resolving are completed before the storage fault is planted, so only the download
  // meets it.
  const core::Json sent = send({{"paths", {put_source("big.bin", std::string(4096, 'b'))}}});
  ASSERT_TRUE(sent.is_object());
  const core::Json resolved =
      json_of(resolve_transfer(state(), args_text({{"link", sent["link"]}})));
  ASSERT_TRUE(resolved.is_object());
  // Storage holds its answers back, so the download is still running when cancelled.
  admin().add_fault({{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 60000}, {"times", -1}});

  const std::string task_id = task_id_of(start_download(
      state(),
      args_text({{"downloadId", resolved["downloadId"]}, {"destDir", destination_.path()}})));
  // Waiting for "transferring" makes sure that the cancel hits the transfer itself and not the
  // steps before it.
  ASSERT_TRUE(host()
                  .wait_for_progress([&](const core::Json& payload) {
                    return payload.value("taskId", "") == task_id &&
                           payload.value("phase", "") == "transferring";
                  })
                  .has_value());
  state().tasks->cancel(task_id);
  const auto terminal = host().wait_for_terminal(task_id);
  host().join_workers();
  // The held answers are released only after the join, so it is the cancel that ended the download
  // and not data arriving at last.
  admin().post("/__dev/faults/release", core::Json::object());

  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "cancelled");
  // A cancel is not reported as a failure, and destDir, which the done event carries, is left out.
  EXPECT_FALSE(terminal->contains("error"));
  EXPECT_FALSE(terminal->contains("destDir"));
  const std::vector<core::Json> events = progress_of(task_id);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal_event), 1);
  EXPECT_EQ(state().tasks->count(), 0u);
}

// A service that pages a manifest for ever cannot hold the task: a cancel is seen
// between two pages.
TEST_F(StartDownloadTest, ACancelBetweenManifestPagesEndsTheTaskCancelled) {
  // Each page is valid but empty and leads to another, so the manifest loop has no end of its own
  // and no file transfer ever begins.
  admin().add_fault({{"path", "/api/desktop/v1/downloads/*/manifest"},
                     {"times", -1},
                     {"status", 200},
                     {"body", {{"files", core::Json::array()}}},
                     {"cursorChain", true}});
  const std::string task_id = task_id_of(start_download(
      state(), args_text({{"downloadId", "dl-endless"}, {"destDir", destination_.path()}})));
  // The third request proves that the task has gone round the loop; a cancel sent earlier might be
  // seen before the paging had started.
  ASSERT_TRUE(core::testing::wait_until(
      [&] { return admin().requests_matching("GET", "/api/desktop/v1/downloads/*/manifest") >= 3; },
      std::chrono::seconds(60), "three manifest pages"));
  state().tasks->cancel(task_id);
  const auto terminal = host().wait_for_terminal(task_id);
  host().join_workers();

  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "cancelled") << terminal->dump();
  const std::vector<core::Json> events = progress_of(task_id);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal_event), 1);
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartDownloadTest, AnUnknownDownloadStillGetsItsIdAndEndsWithOneErrorEvent) {
  // The command does not check the id with the service before answering, so the failure can only
  // arrive as an event under the returned task id.
  const std::string task_id = task_id_of(start_download(
      state(), args_text({{"downloadId", "dl-unknown"}, {"destDir", destination_.path()}})));
  const auto terminal = host().wait_for_terminal(task_id);
  host().join_workers();

  ASSERT_TRUE(terminal.has_value());
  // Compares the whole payload, so an extra key would fail too. All counts are zero because no
  // manifest was ever received.
  EXPECT_EQ(*terminal, core::Json::parse(R"({"taskId":")" + task_id +
                                         R"(","kind":"download","phase":"error","doneBytes":0,)"
                                         R"("totalBytes":0,"speedBps":0,"fileCount":0,)"
                                         R"("filesDone":0,"error":"INVALID_DOWNLOAD_ID"})"));
  // The error is the only event: no progress is announced for a download that could not be opened.
  EXPECT_EQ(progress_of(task_id).size(), 1u);
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartDownloadTest, RefusalsAreAnsweredAndLeaveNoTask) {
  EXPECT_EQ(start_download(state(), args_text({{"downloadId", "d"}})).text(),
            "invalid args `destDir` for command `start_download`: command start_download missing "
            "required key destDir");
  // Both values have the wrong type, yet the answer names downloadId although destDir comes first
  // in the text: the order of checking is the command's own. Finding the text at position 0 with
  // rfind is a test of the prefix.
  EXPECT_EQ(start_download(state(), args_text({{"destDir", 1}, {"downloadId", 2}}))
                .text()
                .rfind("invalid args `downloadId` for command `start_download`: ", 0),
            0u);
  // The guard lives inside `gate` and keeps transfers blocked until the test ends, so `gate` must
  // stay in scope for the call below.
  auto gate = state().tasks->begin_account_change();
  ASSERT_TRUE(std::holds_alternative<AccountChangeGuard>(gate));
  EXPECT_EQ(start_download(state(), args_text({{"downloadId", "d"}, {"destDir", "/tmp"}})).text(),
            "An account change or update is in progress. Wait before starting a transfer.");
  EXPECT_EQ(state().tasks->count(), 0u);
  // Covers all three refusals: none of them let a page see progress for a task that does not
  // exist.
  EXPECT_TRUE(host().progress_payloads().empty());
}

}  // namespace
}  // namespace pelmar::app
