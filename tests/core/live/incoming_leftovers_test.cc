#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/download_requests.h"
#include "core/live/live_engine_support.h"
#include "download/download_ledger.h"
#include "download/local_names.h"
#include "download/partial_names.h"
#include "live/mirror_state.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;

using IncomingLeftoversTest = LiveEngineTest;

// The temporary that a write of `target` killed before its rename leaves beside it.
std::string temp_of(const std::string& target, char digit) {
  return "." + target + "." + std::string(8, digit) + "-4b1d-4c3a-9e57-2d6b0a9c1f33.tmp";
}

// A batch of the mirror killed after it published a file and before the file's record
// went, and during writes of a record and of its ledger, is resumed by the next session:
// once that session has every file of the batch, it takes all of that back, and nothing
// of another download that may still run.
TEST_F(IncomingLeftoversTest, AFinishedBatchTakesBackWhatKillsLeftOfItsDownload) {
  const std::map<std::string, std::string> files = {{"x.txt", "xx"}, {"y.txt", "yy"}};
  const std::string id = send_package("Two", files);
  // The storage refuses one of the two files: the batch ends with one file published.
  admin().add_fault({{"method", "GET"}, {"path", "/storage/*"}, {"skip", 1}, {"status", 404}});
  ASSERT_FALSE(receive(one_package(id)));
  const std::optional<ActiveDownload> active =
      parse_mirror_state(read_file(checkpoint_path()))->packages.at(id).active;
  ASSERT_TRUE(active);
  const Result<Manifest> manifest =
      fetch_manifest(client(), nullptr, active->download_id, /*renew=*/false);
  ASSERT_TRUE(manifest) << manifest.error().debug();

  const fs::path folder = dest_ / "Two";
  const std::string own =
      ".pelmar-" + safe_name_with_crc(active->download_id) + "-p15916-00000000-";
  const std::string other = ".pelmar-" + safe_name_with_crc("dl-other") + "-p15917-00000000-";
  char digit = '0';
  for (const ManifestFile& file : manifest->files) {
    const std::string record = own + download_file_key(file) + ".resume.json";
    put_file(folder / record, "{}", 0600);
    put_file(folder / temp_of(record, ++digit), "{}", 0600);
  }
  put_file(folder / temp_of(download_ledger_name(active->download_id), ++digit), "{}", 0600);
  // Another download of a file of the package, running: its partial is there and held.
  const std::string other_partial = other + download_file_key(manifest->files.at(0)) + ".part";
  const std::string other_record = download_resume_name(other_partial);
  std::vector<std::string> want = {other_partial, other_record, temp_of(other_record, ++digit),
                                   temp_of(download_ledger_name("dl-other"), ++digit)};
  for (const std::string& name : want) put_file(folder / name, "{}", 0600);
  const UniqueFd held{::open((folder / other_partial).c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  admin().reset();

  const Status ended = receive(one_package(id));

  ASSERT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(tree_of(folder), files);
  want.insert(want.end(), {"x.txt", "y.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir_entries(folder), want);
}

}  // namespace
}  // namespace pelmar::core::testing
