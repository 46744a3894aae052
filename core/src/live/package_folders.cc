#include "live/package_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "live/session_checks.h"

namespace pelmar::core {
namespace {

constexpr unsigned kFolderCandidates = 10000;

}  // namespace

std::string package_folder_candidate(std::string_view name, unsigned index) {
  if (index == 0) return std::string(name);
  const std::string suffix = "_" + std::to_string(index);
  const std::string_view base = name.substr(0, kMaxFolderNameChars - suffix.size());
  return std::string(base) + suffix;
}

Result<std::string> FolderReservations::first_free(std::string_view name) const {
  if (!is_safe_folder_name(name)) return CoreError::other("Invalid package folder name.");
  for (unsigned index = 0; index < kFolderCandidates; ++index) {
    std::string candidate = package_folder_candidate(name, index);
    // An existing entry of any kind takes a name.
    if (!reserved_.contains(candidate) && !PELMAR_TRY(destination_.stat_entry(candidate))) {
      return candidate;
    }
  }
  return CoreError::other("Too many folders with the same package name.");
}

Result<std::string> FolderReservations::reserve(const std::string& package_id,
                                                std::string_view name) {
  std::string folder = PELMAR_TRY(first_free(name));
  reserved_.insert(folder);
  waiting_.emplace(package_id, Reservation{.folder = folder, .name = std::string(name)});
  return folder;
}

void FolderReservations::record_closed(MirrorState& state, const std::string& package_id,
                                       bool closed) {
  if (const auto reserved = waiting_.find(package_id); reserved != waiting_.end()) {
    reserved->second.closed = closed;
  } else {
    state.packages.at(package_id).closed = closed;
  }
}

bool FolderReservations::forget(MirrorState& state) {
  for (const auto& [package_id, reservation] : waiting_) state.packages.erase(package_id);
  const bool changed = !waiting_.empty();
  waiting_.clear();
  reserved_.clear();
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
      std::string next = PELMAR_TRY(first_free(reservation.name));
      reserved_.erase(reservation.folder);
      reservation.folder = std::move(next);
      reserved_.insert(reservation.folder);
      receipt.folder = reservation.folder;
      made.changed = made.renamed = true;
      ++it;
      continue;
    }
    if (reservation.closed) {
      receipt.closed = true;
      made.changed = true;
    }
    reserved_.erase(reservation.folder);
    it = waiting_.erase(it);
  }
  return made;
}

}  // namespace pelmar::core
