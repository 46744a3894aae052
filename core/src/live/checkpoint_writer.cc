#include "live/checkpoint_writer.h"

#include "download/download_ledger.h"

namespace pelmar::core {

CheckpointWriter::CheckpointWriter(std::filesystem::path path, const Clock& clock,
                                   PinnedDir destination, const MirrorState& state,
                                   CancelFlagPtr cancel, Write write)
    : clock_(clock),
      cancel_(std::move(cancel)),
      write_(write ? std::move(write) : Write([path = std::move(path)](const MirrorState& state) {
        return persist_mirror_state(path, state);
      })),
      folders_(std::move(destination), state) {}

Status CheckpointWriter::changed(MirrorState& state) {
  pending_ = true;
  if (clock_.now() < earliest_ && ledgers_.size() < kMaxLedgersWaiting) return ok_status();
  return write_now(state);
}

Status CheckpointWriter::write_now(MirrorState& state) {
  // A receipt renamed because another program took its folder's name names that entry
  // on disk until written again: a restart would take the entry for the package's own.
  while (PELMAR_TRY(write_once(state))) {
  }
  return ok_status();
}

Result<bool> CheckpointWriter::write_once(MirrorState& state) {
  const MonoTime start = clock_.now();
  // A failed write leaves the change waiting: the in-memory state keeps it.
  pending_ = true;
  PELMAR_CHECK(write_(state));
  pending_ = false;
  const MonoTime end = clock_.now();
  earliest_ = end + (end - start) * kIdleFactor;
  for (const auto& [folder, download_id] : ledgers_) remove_download_ledger(folder, download_id);
  ledgers_.clear();
  // What making the folders changes in the receipts (closed, renamed) goes with the next
  // write; so does whatever it changed before a failure.
  pending_ = true;
  const FolderReservations::Made made = PELMAR_TRY(folders_.make(state, *cancel_));
  pending_ = made.changed;
  return made.renamed;
}

Status CheckpointWriter::flush(MirrorState& state) {
  while (pending_ || !ledgers_.empty()) PELMAR_CHECK(write_now(state));
  return ok_status();
}

Status CheckpointWriter::flush_forgetting_reservations(MirrorState& state) {
  // A forgotten receipt may be on disk already (a write that named it, then a folder
  // that could not be made): the next write must drop it too.
  if (folders_.forget(state)) pending_ = true;
  return flush(state);
}

void CheckpointWriter::remove_ledger_after_write(PinnedDir folder, std::string download_id) {
  if (!pending_) {
    remove_download_ledger(folder, download_id);
    return;
  }
  ledgers_.emplace_back(std::move(folder), std::move(download_id));
}

}  // namespace pelmar::core
