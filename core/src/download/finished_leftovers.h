#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/pinned_dir.h"
#include "download/partial_listing.h"

namespace pelmar::core {

// A file of a download that has published every file: where it lies, as its ledger
// entry names it, and its file key (download_file_key).
struct FinishedFile {
  std::string relative_path;
  std::string file_key;
};

// Takes back, once a download has published all its `files`, what kills of its runs
// left where no later run looks again (a file that is done is never scanned for its
// partials): in the folders of those files, the resume records of the files whose
// partial is gone and the temporaries of their writes (remove_orphan_resume_record,
// which leaves whatever belongs to a partial that is there, whoever holds it); in
// `destination`, the temporaries of the download's ledger writes, which only a run of
// this download makes, and none after this one. The names are taken from `listings`,
// the run's listing of its folders (a folder it has not listed yet is listed now).
// Best effort: what cannot be looked at or removed stays.
void take_back_finished_leftovers(const PinnedDir& destination, PartialListings& listings,
                                  std::string_view download_id,
                                  const std::vector<FinishedFile>& files);

}  // namespace pelmar::core
