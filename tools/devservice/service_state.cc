#include "service_state.h"

#include <algorithm>

#include "answer.h"
#include "base/text.h"

namespace pelmar::devservice {

core::Result<Account*> add_account(Records& records, std::string email, std::string_view password,
                                   std::string plan) {
  if (find_account_by_email(records, email) != nullptr) {
    return refusal(409, "ACCOUNT_EXISTS", "an account with this address exists: " + email);
  }
  Account account{random_token("usr_", 8), std::move(email), std::move(plan),
                  SecretDigest::of(password)};
  const std::string id = account.id;
  return &records.accounts.emplace(id, std::move(account)).first->second;
}

Account* find_account_by_email(Records& records, std::string_view email) {
  for (auto& [id, account] : records.accounts) {
    if (core::ascii_iequals(account.email, email)) return &account;
  }
  return nullptr;
}

Transfer* find_transfer_by_slug(Records& records, std::string_view slug) {
  for (auto& [id, transfer] : records.transfers) {
    if (transfer.slug == slug) return &transfer;
  }
  return nullptr;
}

Transfer& new_transfer(Records& records, std::string creation_request_id, TimePoint now) {
  constexpr std::string_view kSlugAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string slug;
  do {
    slug = random_text(kSlugAlphabet, 10);
  } while (find_transfer_by_slug(records, slug) != nullptr);

  Transfer transfer;
  transfer.id = random_token("tr_", 10);
  transfer.slug = std::move(slug);
  transfer.sender_token = random_token("st_", 24);
  transfer.creation_request_id = std::move(creation_request_id);
  transfer.sequence = records.next_sequence++;
  transfer.created_at = now;
  transfer.binding = records.settings.binding;
  records.sender_tokens.emplace(transfer.sender_token, transfer.id);
  const std::string id = transfer.id;
  return records.transfers.emplace(id, std::move(transfer)).first->second;
}

std::string share_url(const Records& records, const Transfer& transfer) {
  return records.origin + "/t/" + transfer.slug;
}

std::uint64_t storage_used(const Records& records, const std::string& account_id) {
  std::uint64_t used = 0;
  for (const auto& [id, transfer] : records.transfers) {
    if (transfer.owner_account_id != account_id) continue;
    for (const StoredFile& file : transfer.files) {
      if (file.crc32) used += file.size;
    }
  }
  return used;
}

bool is_valid_upload_name(std::string_view name) {
  constexpr std::size_t kMaxNameBytes = 32768;
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

core::Status check_open_for_files(const Transfer& transfer) {
  if (transfer.closed) return refusal(409, "TRANSFER_CLOSED", "the watch session has ended");
  if (transfer.finalized) return refusal(409, "TRANSFER_FINALIZED", "the transfer is finalized");
  return core::ok_status();
}

bool transfer_expired(const Transfer& transfer, TimePoint now) {
  return transfer.expires_at && now >= *transfer.expires_at;
}

void lapse_idle_watch(Transfer& transfer, TimePoint now) {
  if (transfer.watch && !transfer.closed &&
      now - transfer.last_heartbeat > std::chrono::seconds(transfer.grace_seconds)) {
    transfer.closed = true;
  }
}

ServiceState::ServiceState(ServiceConfig config, std::unique_ptr<ObjectStore> store)
    : store_(std::move(store)) {
  records_.settings = config.settings;
  records_.plan = config.plan;
  records_.capacity_bytes = config.capacity_bytes;
  for (SeedAccount& seed : config.accounts) {
    // parse_service_flags() refuses repeated addresses, so this cannot be refused.
    (void)add_account(records_, std::move(seed.email), seed.password, config.plan);
  }
}

void ServiceState::set_origin(std::string origin) {
  with([&](Records& records) { records.origin = std::move(origin); });
}

}  // namespace pelmar::devservice
