#include "live/incoming_pass.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/download_requests.h"
#include "api/resource_id.h"
#include "live/package_receive.h"
#include "live/session_checks.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kFolderCandidates = 10000;

Result<std::vector<std::string>> package_ids(IncomingSession& session) {
  if (session.job.transfer_id) return std::vector<std::string>{*session.job.transfer_id};
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  for (std::size_t pages = 0;; ++pages) {
    if (session.cancel->is_cancelled()) return CoreError::cancelled();
    if (pages == kListPaging.max_pages) {
      return CoreError::other("Incoming list has more than " +
                              std::to_string(kListPaging.max_pages) + " pages.");
    }
    IncomingPage page =
        PELMAR_TRY(list_incoming_page(*session.client, session.cancel.get(), cursor));
    if (page.packages.size() > kListPaging.max_entries - ids.size()) {
      return CoreError::other("Incoming list has more than " +
                              std::to_string(kListPaging.max_entries) + " packages.");
    }
    for (LivePackage& package : page.packages) ids.push_back(std::move(package.id));
    if (!page.next_cursor) return ids;
    if (!seen_cursors.insert(*page.next_cursor).second) {
      return CoreError::other("Incoming pagination did not advance.");
    }
    cursor = std::move(page.next_cursor);
  }
}

// Creates the first free candidate; an existing entry of any kind takes a name.
Result<std::string> create_package_folder(const PinnedDir& destination, std::string_view name) {
  if (!is_safe_folder_name(name)) return CoreError::other("Invalid package folder name.");
  for (unsigned index = 0; index < kFolderCandidates; ++index) {
    std::string candidate = package_folder_candidate(name, index);
    if (::mkdirat(destination.fd(), candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return error_from_io(errno);
  }
  return CoreError::other("Too many folders with the same package name.");
}

// Keeps a saved folder that still exists (its kind is checked by the receipt); a
// vanished one makes the package new again, received from the start into a new folder.
Status choose_folder(IncomingSession& session, const LivePackage& package) {
  MirrorState& state = session.state;
  if (const auto saved = state.packages.find(package.id); saved != state.packages.end()) {
    if (!is_safe_folder_name(saved->second.folder)) {
      return CoreError::other("Invalid saved package folder.");
    }
    if (PELMAR_TRY(session.destination_dir.stat_entry(saved->second.folder))) return ok_status();
    state.packages.erase(saved);
    // The checkpoint must stop naming the vanished folder before a folder of that name
    // can be made again: its files would otherwise count as received in the new one.
    PELMAR_CHECK(session.checkpoint.write_now(state));
  }
  std::string folder =
      PELMAR_TRY(create_package_folder(session.destination_dir, package.folder_name));
  state.packages.insert_or_assign(package.id, PackageReceipt{.folder = std::move(folder)});
  // Nothing lands in the folder before the write that records the package's first
  // download; a kill before that leaves the folder empty and the package new.
  return session.checkpoint.changed(state);
}

Status visit_package(IncomingSession& session, const std::string& id) {
  const auto recorded = session.state.packages.find(id);
  if (recorded != session.state.packages.end() && recorded->second.closed) return ok_status();
  Result<LivePackage> package = get_live_package(*session.client, session.cancel.get(), id);
  if (!package) {
    const CoreError& error = package.error();
    const bool gone = error.is(CoreError::Kind::Api) && (error.status() == 404 || error.status() == 410);
    if (gone && !session.job.transfer_id) return ok_status();
    return std::move(package).error();
  }
  if (package->id != id) return CoreError::other("Package identity changed.");
  PELMAR_CHECK(choose_folder(session, *package));
  return receive_package(session, *package);
}

}  // namespace

std::string package_folder_candidate(std::string_view name, unsigned index) {
  if (index == 0) return std::string(name);
  const std::string suffix = "_" + std::to_string(index);
  const std::string_view base = name.substr(0, kMaxFolderNameChars - suffix.size());
  return std::string(base) + suffix;
}

Status mirror_incoming_pass(IncomingSession& session) {
  const std::vector<std::string> ids = PELMAR_TRY(package_ids(session));
  for (const std::string& id : ids) {
    if (session.cancel->is_cancelled()) return CoreError::cancelled();
    PELMAR_CHECK(ensure_same_account(*session.client, session.origin, session.user_id));
    PELMAR_CHECK(visit_package(session, id));
  }
  return ok_status();
}

}  // namespace pelmar::core
