#include "download/manifest_holder.h"

#include <chrono>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "api/download_requests.h"
#include "base/cancellable_lock.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

// A non-forced renewal this soon after the last one would only fetch the same URLs.
constexpr Duration kRenewalQuietPeriod = 5s;

// What a renewed file must share with the held one it replaces. Absent optional fields
// compare equal only to absent ones.
using FileIdentity = std::tuple<std::optional<std::string>, std::string, std::optional<std::string>,
                                std::uint64_t, std::optional<std::string>>;

FileIdentity identity_of(const ManifestFile& file) {
  if (file.file_id) return {file.file_id, {}, {}, 0, {}};
  return {std::nullopt, file.file_name, file.relative_path, file.size_bytes, file.crc32};
}

bool same_description(const ManifestFile& a, const ManifestFile& b) {
  return a.file_name == b.file_name && a.relative_path == b.relative_path &&
         a.size_bytes == b.size_bytes && a.crc32 == b.crc32;
}

}  // namespace

ManifestHolder::ManifestHolder(std::vector<ManifestFile> files, MonoTime fetched_at)
    : files_(std::move(files)), fetched_at_(fetched_at) {}

ManifestFile ManifestHolder::file(std::size_t index) const {
  std::shared_lock lock(mu_);
  return files_.at(index);
}

MonoTime ManifestHolder::fetched_at() const {
  std::shared_lock lock(mu_);
  return fetched_at_;
}

std::size_t ManifestHolder::size() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

std::string current_download_url(const ManifestHolder& holder, std::size_t file_index) {
  std::shared_lock lock(holder.mu_);
  return holder.files_.at(file_index).url;
}

Status replace_manifest_urls(ManifestHolder& holder, const std::vector<ManifestFile>& renewed,
                             MonoTime now) {
  std::unique_lock lock(holder.mu_);
  if (renewed.size() != holder.files_.size()) {
    return CoreError::other("renewed download manifest changed its file list");
  }
  std::map<FileIdentity, std::vector<std::size_t>> by_identity;
  for (std::size_t i = 0; i < renewed.size(); ++i) by_identity[identity_of(renewed[i])].push_back(i);

  std::vector<ManifestFile> files = holder.files_;
  std::vector<bool> matched(renewed.size(), false);
  for (ManifestFile& held : files) {
    const auto found = by_identity.find(identity_of(held));
    if (found == by_identity.end() || found->second.size() != 1 || matched[found->second[0]]) {
      return CoreError::other("renewed manifest did not uniquely preserve file " + held.file_name);
    }
    const std::size_t position = found->second[0];
    matched[position] = true;
    const ManifestFile& fresh = renewed[position];
    if (!same_description(held, fresh)) {
      return CoreError::other("renewed manifest changed file identity for " + held.file_name);
    }
    held.url = fresh.url;
    held.expires_at = fresh.expires_at;
  }
  holder.files_ = std::move(files);
  holder.fetched_at_ = now;
  return ok_status();
}

Status renew_download_manifest(ApiClient& client, const CancelFlag& cancel,
                               std::string_view download_id, ManifestHolder& holder,
                               RenewalGate& gate, bool force) {
  const auto gate_lock = PELMAR_TRY(lock_unless_cancelled(gate.mu_, &cancel));
  const Clock& clock = client.clock();
  if (!force && clock.now() - gate.last_renewal_ < kRenewalQuietPeriod) return ok_status();
  const Manifest renewed = PELMAR_TRY(fetch_manifest(client, &cancel, download_id, true));
  PELMAR_CHECK(replace_manifest_urls(holder, renewed.files, clock.now()));
  gate.last_renewal_ = clock.now();
  return ok_status();
}

}  // namespace pelmar::core
