#include "download/ledger_committer.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <utility>

#include "base/text.h"
#include "download/local_names.h"

namespace pelmar::core {
namespace {

// Finished files that may wait for a rewrite at once. Each holds its partial and its
// folder open, so they get a quarter of the descriptors the process may open (256 under
// the usual limit of 1,024), and never more than 4,096 (a few megabytes of names). A
// full list is written at once, whatever its share of the ledger, so that the jobs
// never wait long for a place.
std::size_t max_waiting() {
  rlimit limit{};
  const rlim_t descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  return static_cast<std::size_t>(std::clamp<rlim_t>(descriptors / 4, 16, 4096));
}

CoreError publish_error(const PinnedDir& folder, const std::string& name, const CoreError& error) {
  return CoreError::io("publish download without clobbering " +
                       utf8_lossy((folder.path() / name).native()) + ": " + error.text());
}

using FolderId = std::pair<dev_t, ino_t>;

}  // namespace

bool ledger_rewrite_due(std::size_t pending, std::size_t entries, Duration oldest_waited) {
  return pending != 0 &&
         (pending * kLedgerRewriteShare >= entries || oldest_waited >= kLedgerLongestWait);
}

LedgerCommitter::LedgerCommitter(DownloadTransferResume loaded, std::size_t file_count,
                                 const PinnedDir& destination, const Clock& clock, Write write)
    : destination_(destination),
      clock_(clock),
      write_(write ? std::move(write) : Write([this](const std::string& text) {
        return write_download_ledger(destination_, ledger_.record().download_id, text);
      })),
      max_waiting_(max_waiting()),
      ledger_(std::move(loaded), file_count),
      writer_([this] { run(); }) {}

LedgerCommitter::~LedgerCommitter() {
  static_cast<void>(flush());
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

std::optional<DownloadCompletedFile> LedgerCommitter::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (const DownloadCompletedFile* found = ledger_.find(key)) return *found;
  return std::nullopt;
}

void LedgerCommitter::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  if (ledger_.forget(key)) changed_locked();
}

void LedgerCommitter::changed_locked() {
  if (pending_++ == 0) oldest_pending_ = clock_.now();
  changed_.notify_all();
}

Status LedgerCommitter::publish(FinishedDownload file) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waiting_.size() < max_waiting_; });
  return publish_locked(std::move(file));
}

Status LedgerCommitter::publish_locked(FinishedDownload file) {
  const PinnedDir& folder = file.partial.folder();
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return error_from_io(errno);
  FolderEntry name{st.st_dev, st.st_ino, {}};
  name.name = unique_download_name(folder, file.target_name, [&](const std::string& candidate) {
    return reserved_.contains(FolderEntry{st.st_dev, st.st_ino, candidate});
  });
  std::string relative =
      PELMAR_TRY(published_relative_path(destination_.path(), folder.path() / name.name));
  ledger_.record_file(DownloadCompletedFile{.file_key = file.key,
                                            .relative_path = std::move(relative),
                                            .file_size = file.size,
                                            .crc32 = file.crc32});
  reserved_.insert(name);
  waiting_.push_back(Waiting{std::move(file), std::move(name)});
  changed_locked();
  return ok_status();
}

Status LedgerCommitter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flushes_asked_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return flushes_done_ >= ticket; });
  if (failure_) return *failure_;
  return ok_status();
}

bool LedgerCommitter::write_due() const {
  return flushes_asked_ != flushes_done_ || stopping_ || waiting_.size() >= max_waiting_ ||
         ledger_rewrite_due(pending_, ledger_.record().completed.size(),
                            clock_.now() - oldest_pending_);
}

LedgerCommitter::Batch LedgerCommitter::take_batch() {
  Batch batch{.text = ledger_.text(), .files = {}};
  batch.files.assign(std::make_move_iterator(waiting_.begin()),
                     std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  pending_ = 0;
  changed_.notify_all();  // room for waiting publishers
  return batch;
}

void LedgerCommitter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_ == 0) {
      if (flushes_done_ != flushes_asked_) {
        flushes_done_ = flushes_asked_;
        changed_.notify_all();
      }
      if (stopping_) return;
      changed_.wait(lock,
                    [&] { return pending_ != 0 || stopping_ || flushes_done_ != flushes_asked_; });
      continue;
    }
    if (!write_due()) {
      clock_.wait_for(changed_, lock, oldest_pending_ + kLedgerLongestWait - clock_.now(),
                      [&] { return write_due(); });
      continue;
    }
    Batch batch = take_batch();
    lock.unlock();
    Status written = write_(batch.text);
    if (written) publish_batch(std::move(batch.files));
    lock.lock();
    if (!written) {
      fail(std::move(written).error());
      // Not published: their entries leave the ledger again (their partials stay for
      // the next run), so no later rewrite names a file that never appeared.
      for (const Waiting& waiting : batch.files) {
        reserved_.erase(waiting.name);
        ledger_.forget(waiting.file.key);
      }
    }
  }
}

// Renames the files the rewrite just named; a name taken meanwhile sends its file back
// to wait under the next free name. Each folder is synced once, and only then are the
// resume records of its files removed.
void LedgerCommitter::publish_batch(std::vector<Waiting> files) {
  std::vector<Waiting*> renamed;
  for (Waiting& waiting : files) {
    const PinnedDir& folder = waiting.file.partial.folder();
    Result<RenameOutcome> outcome =
        folder.rename_no_replace(waiting.file.partial.name(), waiting.name.name);
    if (outcome && *outcome == RenameOutcome::kRenamed) {
      renamed.push_back(&waiting);
      continue;
    }
    std::lock_guard lock(mu_);
    reserved_.erase(waiting.name);
    if (!outcome) {
      fail(publish_error(folder, waiting.name.name, outcome.error()));
    } else if (Status again = publish_locked(std::move(waiting.file)); !again) {
      fail(std::move(again).error());
    }
  }
  std::map<FolderId, bool> folder_synced;
  for (const Waiting* waiting : renamed) {
    const auto [folder, first] =
        folder_synced.try_emplace(FolderId{waiting->name.device, waiting->name.inode}, true);
    if (!first) continue;
    if (Status status = waiting->file.partial.folder().sync(); !status) {
      folder->second = false;
      std::lock_guard lock(mu_);
      fail(publish_error(waiting->file.partial.folder(), waiting->name.name, status.error()));
    }
  }
  for (const Waiting* waiting : renamed) {
    if (!folder_synced.at(FolderId{waiting->name.device, waiting->name.inode})) continue;
    static_cast<void>(waiting->file.partial.folder().remove(waiting->file.resume_name));
  }
  std::lock_guard lock(mu_);
  for (const Waiting* waiting : renamed) reserved_.erase(waiting->name);
}

void LedgerCommitter::fail(CoreError error) {
  if (!failure_) failure_ = std::move(error);
}

}  // namespace pelmar::core
