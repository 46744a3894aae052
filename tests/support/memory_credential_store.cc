/*
 * Keeps secrets in a map and lets a test make the store fail or stall. One mutex guards the map
 * and the switches. A held write and the test meet on changed_: the write announces itself there,
 * then sleeps until the hold is lifted.
 */
#include "support/memory_credential_store.h"

namespace pelmar::core::testing {
namespace {

CoreError unavailable() { return CoreError::other("credential store unavailable"); }

}  // namespace

Result<std::string> MemoryCredentialStore::read_secret(std::string_view service,
                                                       std::string_view user) {
  std::lock_guard lock(mu_);
  if (!available_) return unavailable();
  const auto it = items_.find(Key(service, user));
  if (it == items_.end()) return CoreError::other("no such item");
  return it->second;
}

Status MemoryCredentialStore::write_secret(std::string_view service, std::string_view user,
                                           std::string_view secret) {
  std::unique_lock lock(mu_);
  if (hold_writes_) {
    ++held_writes_;
    // Wakes wait_for_held_write(). Other held writes wake as well, find the hold still on and
    // sleep again.
    changed_.notify_all();
    // The wait releases mu_, so reads and the setters go on while a write is held.
    changed_.wait(lock, [&] { return !hold_writes_; });
    --held_writes_;
  }
  // Looked at after the hold, so a store made unavailable while the write waited still fails it.
  if (!available_ || refuse_writes_) return unavailable();
  items_[Key(service, user)] = std::string(secret);
  return ok_status();
}

Status MemoryCredentialStore::delete_secret(std::string_view service, std::string_view user) {
  std::lock_guard lock(mu_);
  if (!available_) return unavailable();
  // Deleting an item that is not there succeeds too.
  items_.erase(Key(service, user));
  return ok_status();
}

void MemoryCredentialStore::hold_writes(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_writes_ = hold;
  }
  changed_.notify_all();
}

bool MemoryCredentialStore::wait_for_held_write(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return held_writes_ > 0; });
}

void MemoryCredentialStore::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void MemoryCredentialStore::set_refuse_writes(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_writes_ = refuse;
}

std::optional<std::string> MemoryCredentialStore::item(std::string_view service,
                                                       std::string_view user) const {
  std::lock_guard lock(mu_);
  const auto it = items_.find(Key(service, user));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelmar::core::testing
