#include "live/checkpoint_writer.h"

#include "download/download_ledger.h"

namespace pelmar::core {

CheckpointWriter::CheckpointWriter(std::filesystem::path path, const Clock& clock, Write write)
    : clock_(clock),
      write_(write ? std::move(write) : Write([path = std::move(path)](const MirrorState& state) {
        return persist_mirror_state(path, state);
      })) {}

Status CheckpointWriter::changed(const MirrorState& state) {
  pending_ = true;
  if (clock_.now() < earliest_ && ledgers_.size() < kMaxLedgersWaiting) return ok_status();
  return write_now(state);
}

Status CheckpointWriter::write_now(const MirrorState& state) {
  const MonoTime start = clock_.now();
  // A failed write leaves the change waiting: the in-memory state keeps it.
  pending_ = true;
  PELMAR_CHECK(write_(state));
  pending_ = false;
  const MonoTime end = clock_.now();
  earliest_ = end + (end - start) * kIdleFactor;
  for (const auto& [folder, download_id] : ledgers_) remove_download_ledger(folder, download_id);
  ledgers_.clear();
  return ok_status();
}

Status CheckpointWriter::flush(const MirrorState& state) {
  if (!pending_ && ledgers_.empty()) return ok_status();
  return write_now(state);
}

void CheckpointWriter::remove_ledger_after_write(PinnedDir folder, std::string download_id) {
  if (!pending_) {
    remove_download_ledger(folder, download_id);
    return;
  }
  ledgers_.emplace_back(std::move(folder), std::move(download_id));
}

}  // namespace pelmar::core
