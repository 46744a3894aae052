#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/cancel_flag.h"
#include "base/pinned_dir.h"
#include "base/result.h"
#include "live/mirror_state.h"

namespace pelmar::core {

// The folder name for the package's `index`th candidate: the name itself for 0, else
// "{name}_{index}", the name shortened only as far as that result would pass the folder
// name limit. Candidates run from 0 to 9999.
std::string package_folder_candidate(std::string_view name, unsigned index);

// New package folders, each named by a receipt in the checkpoint on disk before it is
// made. The checkpoint is written paced, so a folder made first would be left behind
// by a kill before the write, empty, while the restart gave its package another name.
// This way round a kill leaves at most receipts whose folders are missing: they record
// no file received (at most a download none of whose files was fetched), and the next
// visit of the package reserves a folder anew.
//
// A name is free only when no entry in the destination has it and no receipt names it,
// whether or not its folder exists: a receipt can name a folder not made yet (a kill, a
// cancel or a failure between the write and the making), and a package given that name
// would share its folder with the receipt's package once that one is visited again. A
// receipt whose folder vanished gives its own name back only to its own package.
// Receipts' names are compared folding letter case, as exFAT and vfat compare them
// (nothing tells whether the destination does): `docs` is taken while a receipt names
// `Docs`, whatever the disk.
// Another program may take a reserved name before the folder is made: the package then
// gets the next free name, which must be written before it is made.
class FolderReservations {
 public:
  // `state` is the session's as loaded: the names its receipts hold are taken.
  FolderReservations(PinnedDir destination, const MirrorState& state);

  // Gives the package, which has no reservation yet, a new receipt in `state` (in place
  // of any it had) naming the first free candidate of the package's folder name `name`,
  // reserved; answers it. Other "Invalid package folder name." for an unsafe name,
  // Other "Too many folders with the same package name." when every candidate is taken
  // (`state` unchanged).
  Result<std::string> reserve(MirrorState& state, const std::string& package_id,
                              std::string_view name);
  bool waits(const std::string& package_id) const { return waiting_.contains(package_id); }
  // Records `closed` in the package's receipt in `state`, for a folder still reserved
  // once it is made: a receipt recorded closed is never visited again, so its folder
  // must exist first.
  void record_closed(MirrorState& state, const std::string& package_id, bool closed);

  struct Made {
    bool changed = false;  // `state` changed: a receipt closed or renamed
    bool renamed = false;  // so the checkpoint on disk names another program's entry
  };
  // Drops every reservation with the receipt naming it in `state`, for a session that
  // stops before their folders are made: nothing was received into a folder not made,
  // so each package is simply new at its next visit. Answers whether `state` changed.
  bool forget(MirrorState& state);

  // Called once `state`, with every reserved folder in its receipt, is on disk: makes
  // the folders. A name taken meanwhile gives its receipt the next free name (renamed),
  // still reserved. The first failure to make a folder is returned (Io), the folders
  // not made yet staying reserved. A cancel stops the making at once, the rest staying
  // reserved: a large first pass reserves tens of thousands between writes, and the
  // session's end forgets them anyway.
  Result<Made> make(MirrorState& state, const CancelFlag& cancel);

  // Whether the entry `folder` that a receipt names is in the destination (of any kind:
  // the receiver checks that). A case-folding file system finds an entry by any spelling
  // of its name, so while another receipt holds a name that folds to the same (a
  // checkpoint written before names were compared so), the entry found may be that
  // receipt's folder: then only an entry that a listing of the destination spells
  // exactly so counts.
  Result<bool> receipt_folder_exists(const std::string& folder) const;

 private:
  struct Reservation {
    std::string folder;
    std::string name;  // the package's folder name the candidates come from
    bool closed = false;
  };

  // `own`: a folder name of the package's own old receipt, free for it.
  Result<std::string> first_free(std::string_view name, const std::string* own) const;
  void hold(const std::string& folder) { ++held_[folder]; }
  void release(const std::string& folder);

  PinnedDir destination_;
  std::map<std::string, Reservation> waiting_;  // by package id
  // Folder names are ASCII: folding ASCII letters compares them as a case-folding file
  // system does.
  struct FoldedHash {
    std::size_t operator()(std::string_view name) const noexcept;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  // How many receipts of the state name each folder, by name folded (a checkpoint
  // written before names were held this way may have two naming one, or two names that
  // differ only in case). A key is spelled as its first holder spells it.
  std::unordered_map<std::string, std::size_t, FoldedHash, FoldedEqual> held_;
};

}  // namespace pelmar::core
