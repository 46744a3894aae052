/*
 * Keeps the codes and tokens of pending device links in one map, which every operation locks for
 * its whole length.
 */
#include "app_state.h"

namespace pelmar::app {

void PendingLinks::put(std::string code, std::string token) {
  std::lock_guard lock(mutex_);
  // A code put twice keeps the later token.
  links_.insert_or_assign(std::move(code), std::move(token));
}

std::optional<std::string> PendingLinks::get(const std::string& code) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays valid after another thread erases the entry.
  if (auto it = links_.find(code); it != links_.end()) return it->second;
  return std::nullopt;
}

void PendingLinks::erase(const std::string& code) {
  std::lock_guard lock(mutex_);
  links_.erase(code);
}

void PendingLinks::clear() {
  std::lock_guard lock(mutex_);
  links_.clear();
}

}  // namespace pelmar::app
