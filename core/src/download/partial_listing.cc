#include "download/partial_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace pelmar::core {
namespace {

// What follows the last "-" of a file key; for a partial's name, of the part before
// ".part". Every partial of a file ends in "-{file key}.part" (the older form being
// ".pelmar-{file key}.part"), so both give the same tail.
std::string_view key_tail(std::string_view key) {
  const std::size_t dash = key.rfind('-');
  return dash == std::string_view::npos ? key : key.substr(dash + 1);
}

// The name that the temporary `name` of a hidden file's write was to replace. A
// temporary's name is "." and its target's, so one of ours starts "..pelmar-".
std::optional<std::string> hidden_temp_target(std::string_view name) {
  if (!name.starts_with('.') || !name.substr(1).starts_with(kPartialPrefix)) return std::nullopt;
  return atomic_temp_target(name);
}

// Where `name` goes in a listing: the key tail it is filed under, and what it is;
// nothing unless it is one of them (UTF-8, ".pelmar-" ... ".part" or ".resume.json", or
// the temporary of such a record).
enum class ListedKind { kPartial, kRecord, kRecordTemp };
struct ListedName {
  std::string tail;
  ListedKind kind = ListedKind::kPartial;
};
std::optional<ListedName> listed_name(std::string_view name) {
  if (const std::optional<std::string> target = hidden_temp_target(name)) {
    std::optional<ListedName> record = listed_name(*target);
    if (!record || record->kind != ListedKind::kRecord) return std::nullopt;
    record->kind = ListedKind::kRecordTemp;
    return record;
  }
  if (!name.starts_with(kPartialPrefix) || utf8_lossy(name) != name) return std::nullopt;
  const bool partial = name.ends_with(kPartialExtension);
  if (!partial && !name.ends_with(kResumeRecordExtension)) return std::nullopt;
  const std::string_view stem =
      name.substr(0, name.size() - (partial ? kPartialExtension : kResumeRecordExtension).size());
  return ListedName{std::string(key_tail(stem)),
                    partial ? ListedKind::kPartial : ListedKind::kRecord};
}

std::vector<std::string>& names_like(PartialNamesFound& found, const ListedName& at) {
  if (at.kind == ListedKind::kPartial) return found.partials;
  return at.kind == ListedKind::kRecord ? found.records : found.record_temps;
}

}  // namespace

std::map<std::string, std::vector<std::string>> records_by_partial(const PartialNamesFound& found) {
  std::map<std::string, std::vector<std::string>> records;
  for (const std::string& record : found.records) records[partial_of_resume_name(record)];
  for (const std::string& temp : found.record_temps) {
    records[partial_of_resume_name(*atomic_temp_target(temp))].push_back(temp);
  }
  return records;
}

Result<PartialListings::FolderListing*> PartialListings::listing_locked(const PinnedDir& folder) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return error_from_io(errno);
  auto [listing, fresh] = folders_.try_emplace({st.st_dev, st.st_ino});
  if (!fresh) return &listing->second;
  FolderListing& names = listing->second;
  const Status listed = folder.for_each_entry([&names](std::string_view name) {
    if (const std::optional<ListedName> at = listed_name(name)) {
      names_like(names.by_tail[at->tail], *at).emplace_back(name);
    } else if (const std::optional<std::string> target = hidden_temp_target(name)) {
      names.other_temps[*target].emplace_back(name);
    }
    return true;
  });
  if (!listed) {
    folders_.erase(listing);
    return listed.error();
  }
  return &names;
}

Result<PartialNamesFound> PartialListings::candidates(const PinnedDir& folder,
                                                      std::string_view file_key) {
  std::lock_guard lock(mu_);
  const FolderListing* listing = PELMAR_TRY(listing_locked(folder));
  const auto found = listing->by_tail.find(std::string(key_tail(file_key)));
  if (found == listing->by_tail.end()) return PartialNamesFound{};
  return found->second;
}

Result<std::vector<std::string>> PartialListings::write_temps(const PinnedDir& folder,
                                                              std::string_view target) {
  std::lock_guard lock(mu_);
  const FolderListing* listing = PELMAR_TRY(listing_locked(folder));
  const auto found = listing->other_temps.find(std::string(target));
  if (found == listing->other_temps.end()) return std::vector<std::string>();
  return found->second;
}

template <class Change>
void PartialListings::for_partial_names(const PinnedDir& folder, std::string_view partial_name,
                                        Change change) {
  struct stat st {};
  if (::fstat(folder.fd(), &st) != 0) return;  // then nothing was listed there either
  std::lock_guard lock(mu_);
  const auto listing = folders_.find({st.st_dev, st.st_ino});
  if (listing == folders_.end()) return;
  for (const std::string& name : {std::string(partial_name), download_resume_name(partial_name)}) {
    if (const std::optional<ListedName> at = listed_name(name)) {
      change(listing->second.by_tail, *at, name);
    }
  }
}

void PartialListings::note_created(const PinnedDir& folder, std::string_view partial_name) {
  for_partial_names(folder, partial_name,
                    [](Listing& listing, const ListedName& at, const std::string& name) {
                      std::vector<std::string>& names = names_like(listing[at.tail], at);
                      // The listing may have seen it already, when it ran after the creation.
                      if (std::find(names.begin(), names.end(), name) == names.end()) {
                        names.push_back(name);
                      }
                    });
}

void PartialListings::note_published(const PinnedDir& folder, std::string_view partial_name) {
  for_partial_names(folder, partial_name,
                    [](Listing& listing, const ListedName& at, const std::string& name) {
                      const auto found = listing.find(at.tail);
                      if (found == listing.end()) return;
                      std::erase(names_like(found->second, at), name);
                      if (found->second.partials.empty() && found->second.records.empty() &&
                          found->second.record_temps.empty()) {
                        listing.erase(found);
                      }
                    });
}

}  // namespace pelmar::core
