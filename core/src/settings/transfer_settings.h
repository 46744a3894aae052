#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace pelmar::core {

inline constexpr std::uint64_t kDefaultMaxConcurrentDownloads = 5;
inline constexpr std::uint64_t kDefaultMaxConcurrentUploads = 3;
inline constexpr std::uint64_t kMaxConcurrentDownloadsLimit = 64;
inline constexpr std::uint64_t kMaxConcurrentUploadsLimit = 3;
// 10,000 MiB/s: beyond any link, and far from the float range the token bucket uses.
inline constexpr std::uint64_t kMaxBandwidthLimitBps = 10'485'760'000;

inline constexpr std::string_view kTransferSettingsFileName = "transfer-settings.json";

// The user's choice of how many transfers run at once per direction and how fast each
// direction may go; also the record of "transfer-settings.json" and of the page's
// settings commands. An absent bandwidth means unlimited.
struct TransferSettings {
  std::uint64_t max_concurrent_downloads = kDefaultMaxConcurrentDownloads;
  std::uint64_t max_concurrent_uploads = kDefaultMaxConcurrentUploads;
  std::optional<std::uint64_t> download_bandwidth_limit_bps;
  std::optional<std::uint64_t> upload_bandwidth_limit_bps;

  friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

// Absent keys keep the defaults above, and so do the values an array form leaves out at
// its end; a null count is refused, a null bandwidth means unlimited.
constexpr auto json_schema(JsonTag<TransferSettings>) {
  return json_record(
             "struct TransferSettings",
             json_defaulted("maxConcurrentDownloads", &TransferSettings::max_concurrent_downloads),
             json_defaulted("maxConcurrentUploads", &TransferSettings::max_concurrent_uploads),
             json_optional("downloadBandwidthLimitBps",
                           &TransferSettings::download_bandwidth_limit_bps, JsonAbsent::Null),
             json_optional("uploadBandwidthLimitBps", &TransferSettings::upload_bandwidth_limit_bps,
                           JsonAbsent::Null))
      .with_min_array_length(0);
}

// Clamps every field into what the limits can run with: a count of 0 becomes 1 and a
// larger one at most its limit (64 downloads, 3 uploads); a bandwidth of 0 becomes
// unlimited and a larger one at most kMaxBandwidthLimitBps. Idempotent.
TransferSettings normalize_transfer_settings(const TransferSettings& settings);

// The file form: pretty-printed, one key per line in declared order, unlimited as null,
// no final line break.
std::string transfer_settings_file_text(const TransferSettings& settings);

// The commands' answer: the same record as one compact object.
std::string transfer_settings_answer_text(const TransferSettings& settings);

// The settings to start with: "transfer-settings.json" in `config_dir`, normalised.
// A file that is missing, unreadable or not exactly one valid record (trailing text
// included) gives the defaults, silently: a broken settings file must never keep the
// program from starting.
TransferSettings load_transfer_settings(const std::filesystem::path& config_dir);

// Writes the file form of `settings` (as given) to "transfer-settings.json" in
// `config_dir`, replaced whole and private to the user. Failures are Io "failed to
// write {path}: {reason}".
Status save_transfer_settings(const std::filesystem::path& config_dir,
                              const TransferSettings& settings);

}  // namespace pelmar::core
