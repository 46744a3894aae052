#include "download/finished_leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "core/download/download_engine_support.h"
#include "core/download/partial_file_support.h"
#include "download/download_driver.h"
#include "download/download_ledger.h"
#include "download/download_run.h"
#include "download/local_names.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using testing::dir_entries;
using testing::DownloadEngineTest;
using testing::EventLog;
using testing::put_file;
using testing::sorted;

// The temporary that a write of `target` killed before its rename leaves beside it.
std::string temp_of(const std::string& target, char digit) {
  return "." + target + "." + std::string(8, digit) + "-4b1d-4c3a-9e57-2d6b0a9c1f33.tmp";
}

// The start of the names a run of `download_id` gives its partials in another process.
std::string partials_of(const std::string& download_id, std::string_view task_id) {
  return testing::download_piece(download_id) + "p15916-" + crc32_hex(crc32_of(task_id)) + "-";
}

class FinishedLeftoversTest : public DownloadEngineTest {};

// A kill after a file's publication and before its record's removal leaves the record;
// a kill during a write of a record or of the ledger leaves the write's temporary. Once
// every file of the download is done no run scans for them again, so the run that ends
// "done" takes back what is its download's, and nothing of another download that may
// still run.
TEST_F(FinishedLeftoversTest, ARunThatEndsDoneTakesBackWhatKillsLeftOfItsDownload) {
  const std::string id = send({{"a.txt", "alpha"}, {"x/b.txt", "bravo"}});
  const std::vector<ManifestFile> files = manifest_of(id).files;
  ASSERT_EQ(files.size(), 2u);
  const bool a_first = files[0].file_name == "a.txt";
  const std::string key_a = download_file_key(files[a_first ? 0 : 1]);
  const std::string key_b = download_file_key(files[a_first ? 1 : 0]);
  // The killed run: both files published and named in the ledger.
  {
    EventLog log;
    Manifest manifest = manifest_of(id);
    const std::shared_ptr<ProgressTracker> tracker = tracker_for(manifest, log);
    ASSERT_TRUE(drive_download(DownloadRun{.manifest = std::move(manifest),
                                           .client = shared_client(),
                                           .download_id = id,
                                           .destination = dest_.path(),
                                           .folder = std::nullopt,
                                           .task_id = "task-0",
                                           .tracker = tracker,
                                           .cancel = make_cancel_flag(),
                                           .keep_ledger = true})
                    .ok());
  }
  const std::string own = partials_of(id, "task-0");
  const std::string own_record_a = own + key_a + ".resume.json";
  const std::vector<fs::path> own_leftovers = {
      dest_ / own_record_a,
      dest_ / temp_of(own_record_a, '1'),
      dest_ / "x" / temp_of(own + key_b + ".resume.json", '2'),  // its record went
      dest_ / temp_of(download_ledger_name(id), '3'),
  };
  for (const fs::path& path : own_leftovers) put_file(path, "{}", 0600);
  // Another download of the same file, still running: its partial is there and held.
  const std::string other = partials_of("dl-other", "task-9");
  const std::string other_partial = other + key_a + ".part";
  const std::string other_record = download_resume_name(other_partial);
  put_file(dest_ / other_partial, "alp", 0644);
  const std::vector<std::string> others = {
      other_partial,
      other_record,
      temp_of(other_record, '4'),
      temp_of(download_ledger_name("dl-other"), '5'),
      other + "f9.resume.json",              // of a file this download does not have
      other + "z" + key_a + ".resume.json",  // of a file whose key ends like a.txt's
  };
  for (const std::string& name : others) {
    if (name != other_partial) put_file(dest_ / name, "{}", 0600);
  }
  const UniqueFd held = testing::lock_elsewhere(dest_ / other_partial);

  EventLog log;
  run_download(shared_client(), id, dest_.path(), "task-1", log.sink(), make_cancel_flag());

  ASSERT_EQ(log.last().phase, "done") << log.last().error.value_or("");
  std::vector<std::string> want = others;
  want.insert(want.end(), {"a.txt", "x"});
  EXPECT_EQ(dir_entries(dest_.path()), sorted(want));
  EXPECT_EQ(dir_entries(dest_ / "x"), std::vector<std::string>{"b.txt"});
}

}  // namespace
}  // namespace pelmar::core
