#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

// The incoming receiver's checkpoint: per account and destination folder, which folder
// each package got, which of its files arrived, which download is under way for it and
// whether it was seen closed. Unlike the other state files its keys are lower case with
// underscores, and it is written pretty-printed.

// The download in progress for a package, so that an interrupted receipt resumes it.
struct ActiveDownload {
  std::string download_id;
  // In the order they were requested, repetitions kept.
  std::vector<std::string> file_ids;

  friend bool operator==(const ActiveDownload&, const ActiveDownload&) = default;
};

constexpr auto json_schema(JsonTag<ActiveDownload>) {
  return json_record("struct ActiveDownload",
                     json_required("download_id", &ActiveDownload::download_id),
                     json_required("file_ids", &ActiveDownload::file_ids));
}

struct PackageReceipt {
  // The package's folder, directly under the destination.
  std::string folder;
  // Ids of the files received whole, in byte order.
  std::set<std::string> received{};
  std::optional<ActiveDownload> active{};
  // Seen closed after its last receipt: never visited again.
  bool closed = false;

  friend bool operator==(const PackageReceipt&, const PackageReceipt&) = default;
};

constexpr auto json_schema(JsonTag<PackageReceipt>) {
  return json_record("struct PackageReceipt", json_required("folder", &PackageReceipt::folder),
                     json_required("received", &PackageReceipt::received),
                     json_optional("active", &PackageReceipt::active, JsonAbsent::Null),
                     json_required("closed", &PackageReceipt::closed));
}

struct MirrorState {
  // The server address as configured, the signed-in user's id and the destination's
  // canonical path as text: the identity the checkpoint belongs to.
  std::string origin;
  std::string user_id;
  std::string destination;
  // By package id, in byte order.
  std::map<std::string, PackageReceipt> packages;

  friend bool operator==(const MirrorState&, const MirrorState&) = default;
};

constexpr auto json_schema(JsonTag<MirrorState>) {
  return json_record("struct MirrorState", json_required("origin", &MirrorState::origin),
                     json_required("user_id", &MirrorState::user_id),
                     json_required("destination", &MirrorState::destination),
                     json_required("packages", &MirrorState::packages));
}

// The checkpoint's file stem: SHA-256 of origin, "\n", user id, "\n", destination text,
// as 64 lower-case hex digits, so one account and folder on one server always meet the
// same file and others never share it.
std::string mirror_checkpoint_digest(std::string_view origin, std::string_view user_id,
                                     std::string_view destination);

// The checkpoint's bytes: pretty-printed with two blanks per level, no final line feed.
std::string write_mirror_state(const MirrorState& state);

// Writes the whole checkpoint atomically (temporary file, sync, rename), so a crash
// leaves the old or the new content; failures are Io "persist live transfer state: {}".
Status persist_mirror_state(const std::filesystem::path& path, const MirrorState& state);

// Reads a whole checkpoint strictly (object or array form); the reader's message is
// for logs only, the receiver reports its own text.
Result<MirrorState> parse_mirror_state(std::string_view bytes);

}  // namespace pelmar::core
