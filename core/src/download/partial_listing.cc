#include "download/partial_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "download/partial_file.h"

namespace pelmar::core {
namespace {

// What follows the last "-" of a file key; for a partial's name, of the part before
// ".part". Every partial of a file ends in "-{file key}.part" (the older form being
// ".pelmar-{file key}.part"), so both give the same tail.
std::string_view key_tail(std::string_view key) {
  const std::size_t dash = key.rfind('-');
  return dash == std::string_view::npos ? key : key.substr(dash + 1);
}

// Where `name` goes in a listing: nowhere (nullptr) unless it is a partial or a resume
// record (UTF-8, ".pelmar-" ... ".part" or ".resume.json").
std::vector<std::string>* slot_of(std::unordered_map<std::string, PartialNamesFound>& listing,
                                  std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || utf8_lossy(name) != name) return nullptr;
  const bool partial = name.ends_with(kPartialExtension);
  if (!partial && !name.ends_with(kResumeRecordExtension)) return nullptr;
  const std::string_view stem =
      name.substr(0, name.size() - (partial ? kPartialExtension : kResumeRecordExtension).size());
  PartialNamesFound& found = listing[std::string(key_tail(stem))];
  return partial ? &found.partials : &found.records;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

}  // namespace

Result<PartialNamesFound> PartialListings::candidates(const PinnedDir& folder,
                                                      std::string_view file_key) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return error_from_io(errno);
  std::lock_guard lock(mu_);
  auto [listing, fresh] = folders_.try_emplace({st.st_dev, st.st_ino});
  if (fresh) {
    // A listing of its own: a duplicate would share the position with other listings.
    const int dir_fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirHandle dir{dir_fd < 0 ? nullptr : ::fdopendir(dir_fd)};
    if (!dir) {
      const int err = errno;
      if (dir_fd >= 0) ::close(dir_fd);
      folders_.erase(listing);
      return error_from_io(err);
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno == 0) break;
        const int err = errno;
        folders_.erase(listing);
        return error_from_io(err);
      }
      const std::string_view name = entry->d_name;
      if (std::vector<std::string>* names = slot_of(listing->second, name)) {
        names->emplace_back(name);
      }
    }
  }
  const auto found = listing->second.find(std::string(key_tail(file_key)));
  if (found == listing->second.end()) return PartialNamesFound{};
  return found->second;
}

void PartialListings::note_created(const PinnedDir& folder, std::string_view partial_name) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return;  // then nothing was listed there either
  std::lock_guard lock(mu_);
  const auto listing = folders_.find({st.st_dev, st.st_ino});
  if (listing == folders_.end()) return;
  for (const std::string& name : {std::string(partial_name), download_resume_name(partial_name)}) {
    std::vector<std::string>* names = slot_of(listing->second, name);
    // The listing may have seen it already, when it ran after the creation.
    if (names && std::find(names->begin(), names->end(), name) == names->end()) {
      names->push_back(name);
    }
  }
}

}  // namespace pelmar::core
