#include "live/incoming_pass.h"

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

// Keeps a saved folder that still exists (its kind is checked by the receipt) or still
// waits to be made; a vanished one, or another receipt's folder that matches it only by
// letter case, makes the package new again, received from the start into a new folder.
Status choose_folder(IncomingSession& session, const LivePackage& package) {
  MirrorState& state = session.state;
  FolderReservations& folders = session.checkpoint.folders();
  if (const auto saved = state.packages.find(package.id); saved != state.packages.end()) {
    if (!is_safe_folder_name(saved->second.folder)) {
      return CoreError::other("Invalid saved package folder.");
    }
    if (folders.waits(package.id)) return ok_status();
    if (PELMAR_TRY(folders.receipt_folder_exists(saved->second.folder))) return ok_status();
  }
  // The new receipt replaces any old one before its folder is made, by the write that
  // records it: the vanished folder's files never count as received in a new folder of
  // the same name.
  PELMAR_CHECK(folders.reserve(state, package.id, package.folder_name));
  return session.checkpoint.changed(state);
}

Status visit_package(IncomingSession& session, const std::string& id) {
  const auto recorded = session.state.packages.find(id);
  if (recorded != session.state.packages.end() && recorded->second.closed) return ok_status();
  Result<LivePackage> package = get_live_package(*session.client, session.cancel.get(), id);
  if (!package) {
    const CoreError& error = package.error();
    const bool gone =
        error.is(CoreError::Kind::Api) && (error.status() == 404 || error.status() == 410);
    if (gone && !session.job.transfer_id) return ok_status();
    return std::move(package).error();
  }
  if (package->id != id) return CoreError::other("Package identity changed.");
  PELMAR_CHECK(choose_folder(session, *package));
  return receive_package(session, *package);
}

}  // namespace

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
