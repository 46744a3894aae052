#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "download/download_ledger.h"
#include "download/partial_claim.h"

namespace pelmar::core {

// Whether the changes waiting for the ledger (files named, entries dropped) are due to
// be written: once they are an eighth of the ledger's entries (theirs included), or the
// oldest has waited ten seconds. The first rule keeps a fast run's rewrites to a
// geometric series, some nine times the final file in all; the second bounds how long
// a finished file waits for its name (and its publication) when files come slowly, so
// a slow run rewrites at most once every ten seconds, and only when a file finished.
// The bytes follow the files, not the length of the run: a hundred thousand files
// (some 11 MB of ledger) write about 100 MB fast, and about a gigabyte at sixty files a
// second, where rewriting every five seconds would write twice that.
inline constexpr std::size_t kLedgerRewriteShare = 8;
inline constexpr Duration kLedgerLongestWait = std::chrono::seconds(10);
bool ledger_rewrite_due(std::size_t pending, std::size_t entries, Duration oldest_waited);

// A finished, verified and synced partial waiting to be published in its folder.
struct FinishedDownload {
  PartialClaim partial;
  std::string resume_name;
  // The name it is meant to get; it goes beside it when that is taken.
  std::string target_name;
  std::string key;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// The download's ledger and the publication of its files, by group commit. A file is
// named in the ledger file before its rename publishes it: a kill in between leaves an
// entry whose file is missing (the next run drops it and publishes the complete
// partial again), never a published file the ledger does not know (that one would come
// again under a second name). Entries and dropped entries wait in memory for the next
// rewrite, which carries all of them; one thread rewrites when ledger_rewrite_due()
// says so, or at once when as many files wait as may (the jobs would stall), and after
// each rewrite renames the files it named (never replacing anything), syncs
// their folders once each and removes their resume records.
class LedgerCommitter {
 public:
  // Writes the whole ledger text durably (replacing the file); a seam for tests.
  using Write = std::function<Status(const std::string& text)>;

  // The ledger file lies in `destination`, whose path (as the caller gave it) the
  // ledger's relative paths are taken against; `file_count` files may come.
  LedgerCommitter(DownloadTransferResume loaded, std::size_t file_count,
                  const PinnedDir& destination, const Clock& clock, Write write = {});
  // Publishes what is still pending (as flush()) and stops the writer.
  ~LedgerCommitter();
  LedgerCommitter(const LedgerCommitter&) = delete;
  LedgerCommitter& operator=(const LedgerCommitter&) = delete;

  // A copy of the first entry with `key`.
  std::optional<DownloadCompletedFile> find(std::string_view key) const;
  // Drops every entry of `key`; the next rewrite carries it.
  void forget(std::string_view key);
  // Takes a finished file: its entry (under the first free name near its target that no
  // other waiting file holds) replaces every earlier one of its key, and the file is
  // published after the rewrite that carries it. Blocks while too many files wait.
  // Fails, with nothing changed, with Other "download destination escaped selected
  // folder" when the partial's folder does not lie under the destination.
  Status publish(FinishedDownload file);
  // Rewrites at once whatever waits, publishes every waiting file and answers the first
  // failure of a rewrite or a publication since the start: the rewrite's error, or Io
  // "publish download without clobbering {path}: {text}" (also when only the folder
  // sync failed and the file is published).
  Status flush();

 private:
  struct Waiting {
    FinishedDownload file;
    FolderEntry name;  // the name its entry gives it
  };
  struct Batch {
    std::string text;
    std::vector<Waiting> files;
  };

  void run();
  Status publish_locked(FinishedDownload file);
  void changed_locked();
  bool write_due() const;
  Batch take_batch();
  void publish_batch(std::vector<Waiting> files);
  void fail(CoreError error);

  const PinnedDir& destination_;
  const Clock& clock_;
  const Write write_;
  const std::size_t max_waiting_;  // finished files that may wait for a rewrite at once

  mutable std::mutex mu_;
  std::condition_variable changed_;
  LiveDownloadLedger ledger_;  // under mu_, as every member below
  std::size_t pending_ = 0;  // changes not written yet
  MonoTime oldest_pending_{};
  std::deque<Waiting> waiting_;
  std::set<FolderEntry> reserved_;  // the names of waiting files and of the batch
  bool stopping_ = false;
  std::uint64_t flushes_asked_ = 0;
  std::uint64_t flushes_done_ = 0;
  std::optional<CoreError> failure_;
  std::jthread writer_;  // last: stopped and joined before the state above goes
};

}  // namespace pelmar::core
