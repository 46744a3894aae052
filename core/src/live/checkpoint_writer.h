#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel_flag.h"
#include "base/clock.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "live/mirror_state.h"
#include "live/package_folders.h"

namespace pelmar::core {

// The incoming checkpoint's writes, paced, and what must wait for them. The file is
// always written whole, so writing it after every change would cost the square of the
// package count over a session that meets many new packages. A change that nothing
// durable relies on yet (a folder reserved, a batch received, a package seen closed)
// is only noted; it goes out with the next write, which comes no sooner than forty
// times the previous write's duration after it (so writing takes at most about a
// fortieth of the session) unless a step needs it on disk first. Whatever waits is lost
// by a kill, which is safe: the package is visited again, a reserved folder is made
// only after a write that names it, and a finished download's ledger lasts until a
// write that no longer names the download.
class CheckpointWriter {
 public:
  // Writes the whole checkpoint durably (replacing the file); a seam for tests.
  using Write = std::function<Status(const MirrorState& state)>;

  // Writes to `path` (persist_mirror_state) unless `write` is given; package folders
  // are made in `destination` until the session's `cancel`. `state` is the session's as
  // loaded.
  CheckpointWriter(std::filesystem::path path, const Clock& clock, PinnedDir destination,
                   const MirrorState& state, CancelFlagPtr cancel, Write write = {});

  // The state changed; written now only when the pace allows.
  Status changed(MirrorState& state);
  // Writes the state now: the caller's next step relies on it being on disk.
  Status write_now(MirrorState& state);
  // Writes whatever waits, before the pause after a pass that ran to its end.
  Status flush(MirrorState& state);
  // Writes whatever waits after a pass cut short (a cancel, a failure), in one write:
  // folders still reserved are forgotten with their receipts rather than made, so an end
  // in the middle of a large first pass does not wait for thousands of folders.
  Status flush_forgetting_reservations(MirrorState& state);
  // The download's ledger in `folder` goes once a write covers the state that no longer
  // names the download (at once when nothing waits).
  void remove_ledger_after_write(PinnedDir folder, std::string download_id);
  // New package folders: each is made by the first write that records its receipt.
  FolderReservations& folders() { return folders_; }

 private:
  // Finished ledgers that may wait for a write; each holds its folder open.
  static constexpr std::size_t kMaxLedgersWaiting = 16;
  static constexpr int kIdleFactor = 40;

  // One write and what waited for it; answers whether a receipt was renamed.
  Result<bool> write_once(MirrorState& state);

  const Clock& clock_;
  const CancelFlagPtr cancel_;
  const Write write_;
  bool pending_ = false;
  MonoTime earliest_{};  // of the next paced write
  std::vector<std::pair<PinnedDir, std::string>> ledgers_;
  FolderReservations folders_;
};

}  // namespace pelmar::core
