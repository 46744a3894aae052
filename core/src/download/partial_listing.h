#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pinned_dir.h"
#include "base/result.h"
#include "download/partial_names.h"

namespace pelmar::core {

// The names in one folder that may concern one file.
struct PartialNamesFound {
  std::vector<std::string> partials;
  // Resume records (".pelmar-" ... ".resume.json"), whether their partial is there or not.
  std::vector<std::string> records;
  // Temporaries of resume-record writes (atomic_temp_path's names beside a record) that
  // a kill during the write left, whether their record is there or not.
  std::vector<std::string> record_temps;
};

// Every partial whose resume record, or a temporary of whose record's writes, `found`
// holds (whether the partial itself is there or not), with those temporaries.
std::map<std::string, std::vector<std::string>> records_by_partial(const PartialNamesFound& found);

// The names that may be partials (".pelmar-" ... ".part"), their resume records or the
// temporaries of those, and the temporaries of other hidden files' writes (the
// ledger's), in the folders of one run, each folder listed once: listing a
// folder for every file would make a run of many files into one folder quadratic. The
// listing is kept current for the partials this run makes (noted as they are created,
// dropped as their files are published), so a later file of the same key finds one
// that an earlier file left; names others add after the listing are not seen. A name
// may have gone since: callers look at each one. Thread-safe.
class PartialListings {
 public:
  // The names in `folder` that may be partials of the file with `file_key`, their
  // resume records or temporaries of those: those whose part before the extension ends
  // like the key after its last "-". Listing the folder fails with Io and the system's
  // text.
  Result<PartialNamesFound> candidates(const PinnedDir& folder, std::string_view file_key);
  // The temporaries that writes of the hidden file `target` in `folder` (one that is
  // not a partial's, such as a ledger) left, killed before their rename. Listing the
  // folder fails as above.
  Result<std::vector<std::string>> write_temps(const PinnedDir& folder, std::string_view target);

  // Adds the partial `partial_name`, just created in `folder`, and its resume record's
  // name to the folder's listing; a folder not listed yet will show them when it is.
  void note_created(const PinnedDir& folder, std::string_view partial_name);
  // Drops the partial `partial_name` in `folder`, and its resume record's name, from the
  // folder's listing once its file is handed over for publication: no later file may
  // take it, and a run of many files would otherwise hold every name it made.
  void note_published(const PinnedDir& folder, std::string_view partial_name);

 private:
  using Listing = std::unordered_map<std::string, PartialNamesFound>;  // by key tail
  struct FolderListing {
    Listing by_tail;
    // By the name each was to replace.
    std::unordered_map<std::string, std::vector<std::string>> other_temps;
  };

  // The folder's listing, made now when it is the first look at the folder; mu_ held.
  Result<FolderListing*> listing_locked(const PinnedDir& folder);
  // Calls `change`(listing, where the name is filed, name) for the partial's and its
  // record's name, with the folder's listing under the lock; nothing when the folder was
  // not listed.
  template <class Change>
  void for_partial_names(const PinnedDir& folder, std::string_view partial_name, Change change);

  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, FolderListing> folders_;  // under mu_
};

}  // namespace pelmar::core
