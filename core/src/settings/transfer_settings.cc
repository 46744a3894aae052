/*
 * Brings transfer settings into range and keeps them as JSON in the config directory. Loading
 * falls back to defaults instead of reporting an error, and normalises what it read; saving writes
 * the values as given, so callers normalise first.
 */
#include "settings/transfer_settings.h"

#include <algorithm>

#include "base/fs.h"
#include "base/whole_file.h"

namespace pelmar::core {
namespace {

// Zero becomes 1, because with a limit of 0 acquire_transfer_slot would wait until cancelled.
std::uint64_t normalize_count(std::uint64_t value, std::uint64_t limit) {
  return value == 0 ? 1 : std::min(value, limit);
}

// Zero becomes absent, meaning unlimited; a rate of 0 would never refill the bucket.
std::optional<std::uint64_t> normalize_bandwidth(std::optional<std::uint64_t> value) {
  if (!value || *value == 0) return std::nullopt;
  return std::min(*value, kMaxBandwidthLimitBps);
}

}  // namespace

TransferSettings normalize_transfer_settings(const TransferSettings& settings) {
  return TransferSettings{
      .max_concurrent_downloads =
          normalize_count(settings.max_concurrent_downloads, kMaxConcurrentDownloadsLimit),
      .max_concurrent_uploads =
          normalize_count(settings.max_concurrent_uploads, kMaxConcurrentUploadsLimit),
      .download_bandwidth_limit_bps = normalize_bandwidth(settings.download_bandwidth_limit_bps),
      .upload_bandwidth_limit_bps = normalize_bandwidth(settings.upload_bandwidth_limit_bps),
  };
}

std::string transfer_settings_file_text(const TransferSettings& settings) {
  return write_record(settings, JsonStyle::Pretty);
}

std::string transfer_settings_answer_text(const TransferSettings& settings) {
  return write_record(settings, JsonStyle::Compact);
}

TransferSettings load_transfer_settings(const std::filesystem::path& config_dir) {
  const std::optional<std::string> text = read_whole_file(config_dir / kTransferSettingsFileName);
  if (!text) return TransferSettings{};
  Result<TransferSettings> read = read_record<TransferSettings>(*text);
  // One failed read drops the whole record, not just the bad field.
  if (!read) return TransferSettings{};
  return normalize_transfer_settings(*read);
}

// The status matters: save_and_apply_transfer_settings stops on a failure before changing any
// running limit.
Status save_transfer_settings(const std::filesystem::path& config_dir,
                              const TransferSettings& settings) {
  return write_private_file(config_dir / kTransferSettingsFileName,
                            transfer_settings_file_text(settings));
}

}  // namespace pelmar::core
