/*
 * Picks a free folder name for a package under the pinned destination and creates the folder in a
 * later step. reserve counts the name in held_ and puts a fresh receipt in the state; make then
 * creates the waiting folders, renaming those whose name was taken meanwhile, and forget takes
 * back the ones still waiting. held_ counts names without regard to ASCII letter case, so a change
 * to a receipt's folder must go with a matching hold and release.
 */
#include "live/package_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/text.h"
#include "live/session_checks.h"

namespace pelmar::core {
namespace {

constexpr unsigned kFolderCandidates = 10000;

// Whether a listing of `dir` has an entry spelled exactly `name`.
Result<bool> lists_exactly(const PinnedDir& dir, std::string_view name) {
  bool found = false;
  PELMAR_CHECK(dir.for_each_entry([&](std::string_view entry) {
    // The match ends the listing, since a further entry would overwrite found.
    found = entry == name;
    return !found;
  }));
  return found;
}

}  // namespace

std::size_t FolderReservations::FoldedHash::operator()(std::string_view name) const noexcept {
  // FNV-1a over the bytes with the bit that tells ASCII letter case set: names that fold
  // alike hash alike.
  std::size_t hash = 14695981039346656037u;
  // 'A' (0x41) and 'a' (0x61) both become 0x61; '[' and '{' collide too, which FoldedEqual sorts
  // out.
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c | 0x20)) * 1099511628211u;
  return hash;
}

bool FolderReservations::FoldedEqual::operator()(std::string_view a,
                                                 std::string_view b) const noexcept {
  return ascii_iequals(a, b);
}

std::string package_folder_candidate(std::string_view name, unsigned index) {
  if (index == 0) return std::string(name);
  const std::string suffix = "_" + std::to_string(index);
  // The base is cut so that the suffix still fits the limit: index 12 adds "_12" and leaves
  // kMaxFolderNameChars - 3 for the name.
  const std::string_view base = name.substr(0, kMaxFolderNameChars - suffix.size());
  return std::string(base) + suffix;
}

FolderReservations::FolderReservations(PinnedDir destination, const MirrorState& state)
    : destination_(std::move(destination)) {
  held_.reserve(state.packages.size());
  for (const auto& [package_id, receipt] : state.packages) hold(receipt.folder);
}

void FolderReservations::release(const std::string& folder) {
  const auto held = held_.find(folder);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
}

Result<std::string> FolderReservations::first_free(std::string_view name,
                                                   const std::string* own) const {
  if (!is_safe_folder_name(name)) return CoreError::other("Invalid package folder name.");
  for (unsigned index = 0; index < kFolderCandidates; ++index) {
    std::string candidate = package_folder_candidate(name, index);
    const auto held = held_.find(candidate);
    // The package's own old name does not block it: a count of 1 is its own hold, 2 means another
    // receipt shares the name.
    const bool held_by_others =
        held != held_.end() &&
        (own == nullptr || !FoldedEqual{}(*own, candidate) || held->second > 1);
    // An existing entry of any kind takes a name.
    if (!held_by_others && !PELMAR_TRY(destination_.stat_entry(candidate))) return candidate;
  }
  return CoreError::other("Too many folders with the same package name.");
}

Result<std::string> FolderReservations::reserve(MirrorState& state, const std::string& package_id,
                                                std::string_view name) {
  const auto old = state.packages.find(package_id);
  const bool had_receipt = old != state.packages.end();
  // Chosen before anything changes, so a failure leaves the holds and the old receipt as they
  // were.
  std::string folder = PELMAR_TRY(first_free(name, had_receipt ? &old->second.folder : nullptr));
  if (had_receipt) release(old->second.folder);
  hold(folder);
  // emplace would keep an earlier reservation, so the package must not be waiting already;
  // choose_folder returns early for one that is.
  waiting_.emplace(package_id, Reservation{.folder = folder, .name = std::string(name)});
  state.packages.insert_or_assign(package_id, PackageReceipt{.folder = folder});
  return folder;
}

void FolderReservations::record_closed(MirrorState& state, const std::string& package_id,
                                       bool closed) {
  if (const auto reserved = waiting_.find(package_id); reserved != waiting_.end()) {
    // Kept out of the state until make has created the folder, so no receipt reads closed while
    // its folder is still missing.
    reserved->second.closed = closed;
  } else {
    state.packages.at(package_id).closed = closed;
  }
}

bool FolderReservations::forget(MirrorState& state) {
  for (const auto& [package_id, reservation] : waiting_) {
    release(reservation.folder);
    state.packages.erase(package_id);
  }
  const bool changed = !waiting_.empty();
  waiting_.clear();
  return changed;
}

Result<FolderReservations::Made> FolderReservations::make(MirrorState& state,
                                                          const CancelFlag& cancel) {
  Made made;
  for (auto it = waiting_.begin(); it != waiting_.end() && !cancel.is_cancelled();) {
    Reservation& reservation = it->second;
    PackageReceipt& receipt = state.packages.at(it->first);
    if (::mkdirat(destination_.fd(), reservation.folder.c_str(), 0777) != 0) {
      if (errno != EEXIST) return error_from_io(errno);
      // Searched while the taken name is still held; on failure the reservation keeps its name and
      // its count.
      std::string next = PELMAR_TRY(first_free(reservation.name, nullptr));
      release(reservation.folder);
      reservation.folder = std::move(next);
      hold(reservation.folder);
      receipt.folder = reservation.folder;
      made.changed = made.renamed = true;
      // Stays in waiting_ under the new name; only a later call tries to create it.
      ++it;
      continue;
    }
    if (reservation.closed) {
      receipt.closed = true;
      made.changed = true;
    }
    it = waiting_.erase(it);
  }
  return made;
}

Result<bool> FolderReservations::receipt_folder_exists(const std::string& folder) const {
  if (!PELMAR_TRY(destination_.stat_entry(folder))) return false;
  const auto held = held_.find(folder);
  // With "Trip" and "trip" both held, a file system that ignores case finds either through the
  // other, so only the exact spelling in the listing decides.
  if (held == held_.end() || held->second < 2) return true;
  return lists_exactly(destination_, folder);
}

}  // namespace pelmar::core
