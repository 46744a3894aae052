/*
 * Lays down the folders, names and locks that the download-partial tests start from, and reads
 * folders back for comparison. A test writes partials and records with put_partial, may order them
 * by set_mtime or hold a competing flock, then calls prepare_ok and compares snapshots taken
 * before and after. The name builders recompute names from the download, process and task, so
 * expectations hold in whichever process runs the tests.
 */
#include "core/download/partial_file_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/crc32.h"
#include "base/json.h"
#include "download/local_names.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

namespace fs = std::filesystem;

ManifestFile the_file(std::optional<std::string> crc32, std::uint64_t size) {
  ManifestFile file;
  file.file_id = "f1";
  file.file_name = "c.txt";
  file.size_bytes = size;
  file.crc32 = std::move(crc32);
  return file;
}

std::string record_bytes(const DownloadResumeState& state) {
  return write_record(state, JsonStyle::Compact);
}

std::string process_piece(std::string_view task_id) {
  return "p" + std::to_string(::getpid()) + "-" + crc32_hex(crc32_of(task_id));
}

std::string download_piece(std::string_view download_id) {
  return ".pelmar-" + safe_name_with_crc(download_id) + "-";
}

std::string fresh_name(std::string_view task_id) {
  return download_piece(kDownloadId) + process_piece(task_id) + "-f1.part";
}

void put_partial(const fs::path& partial, std::optional<std::string> record, std::uint64_t size) {
  put_file(partial, std::string(size, 'x'), 0644);
  if (record) {
    put_file(partial.parent_path() / download_resume_name(partial.filename().native()), *record,
             0600);
  }
}

void set_mtime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT leaves only this helper; the calling test runs on, already marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

UniqueFd lock_elsewhere(const fs::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  EXPECT_TRUE(fd.valid());
  // LOCK_NB turns a conflict into a failure at once instead of a hang. The lock ends when the
  // returned descriptor closes, so callers must keep it.
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

bool is_locked(const fs::path& path) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // Probes by taking the lock; if that works, closing fd drops it again. An error other than
  // EWOULDBLOCK counts as not locked.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    // Links are told apart first, so that their targets are never read here.
    out[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).native()
                                   : read_file(entry.path());
  }
  return out;
}

PartialClaim prepare_ok(const fs::path& dir, const ManifestFile& file, std::string_view task_id) {
  // A listing of its own makes each call see the folder as it is now.
  PartialListings listings;
  Result<PartialClaim> claim =
      prepare_download_partial(pin_folder(dir), listings, kDownloadId, task_id, kChunk, file);
  EXPECT_TRUE(claim.ok()) << claim.error().debug();
  return std::move(claim).value();
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pelmar::core::testing
