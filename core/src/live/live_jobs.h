#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace pelmar::core {

// What the page asks of the live sessions. The shell reads these records and hands
// them to the engines unchanged: nothing is trimmed or checked on the way.

// The incoming receiver's job: mirror into `dest_dir` the one live transfer
// `transfer_id` names (even an empty text names one), or, without it, every incoming
// package of the account.
struct MirrorJob {
  std::string dest_dir;
  std::optional<std::string> transfer_id{};
};

constexpr auto json_schema(JsonTag<MirrorJob>) {
  return json_record("struct MirrorJob", json_required("destDir", &MirrorJob::dest_dir),
                     json_optional("transferId", &MirrorJob::transfer_id, JsonAbsent::Null));
}

// The watch session's job: the folder to turn into a live transfer, opened through the
// account or, with `upload_link` (even an empty text counts), through that link.
struct WatchJob {
  std::optional<std::string> title{};
  std::string folder;
  std::optional<std::string> upload_link{};
  // Checked by the watch session (60 to 900), not here.
  std::uint32_t grace_seconds = 300;
  std::optional<std::string> password{};
};

constexpr auto json_schema(JsonTag<WatchJob>) {
  return json_record("struct WatchJob", json_optional("title", &WatchJob::title, JsonAbsent::Null),
                     json_required("folder", &WatchJob::folder),
                     json_optional("uploadLink", &WatchJob::upload_link, JsonAbsent::Null),
                     json_defaulted("graceSeconds", &WatchJob::grace_seconds),
                     json_optional("password", &WatchJob::password, JsonAbsent::Null));
}

}  // namespace pelmar::core
