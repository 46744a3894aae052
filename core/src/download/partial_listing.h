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

namespace pelmar::core {

// Every partial's name starts and ends so; its resume record's name ends in the record
// extension instead.
inline constexpr std::string_view kPartialPrefix = ".pelmar-";
inline constexpr std::string_view kPartialExtension = ".part";
inline constexpr std::string_view kResumeRecordExtension = ".resume.json";

// The names in one folder that may concern one file.
struct PartialNamesFound {
  std::vector<std::string> partials;
  // Resume records (".pelmar-" ... ".resume.json"), whether their partial is there or not.
  std::vector<std::string> records;
};

// The names that may be partials (".pelmar-" ... ".part") or their resume records in the
// folders of one run, each folder listed once: listing a folder for every file would
// make a run of many files into one folder quadratic. A name that appears in a folder
// after it was listed is not seen; the partials a run makes are claimed by the files that
// made them, and those left by earlier runs were there before. Thread-safe.
class PartialListings {
 public:
  // The names in `folder` that may be partials of the file with `file_key`, or their
  // resume records: those whose part before the extension ends like the key after its
  // last "-". Listing the folder fails with Io and the system's text.
  Result<PartialNamesFound> candidates(const PinnedDir& folder, std::string_view file_key);

 private:
  using Listing = std::unordered_map<std::string, PartialNamesFound>;  // by key tail

  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, Listing> folders_;  // under mu_
};

}  // namespace pelmar::core
