#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/credential_store.h"

namespace pelmar::core::testing {

// A credential store in memory. While unavailable every call fails, as with no Secret
// Service on the bus, and the items held stay as they were.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::string> read_secret(std::string_view service, std::string_view user) override;
  Status write_secret(std::string_view service, std::string_view user,
                      std::string_view secret) override;
  Status delete_secret(std::string_view service, std::string_view user) override;

  void set_available(bool available);
  // Only writes fail, as with a store that will not create items.
  void set_refuse_writes(bool refuse);
  // While held, a write waits (as a slow keyring would) until the hold is lifted.
  void hold_writes(bool hold);
  // Waits until a write is waiting on the hold; false after `timeout`.
  bool wait_for_held_write(std::chrono::milliseconds timeout) const;
  // The item as held, whatever the availability.
  std::optional<std::string> item(std::string_view service, std::string_view user) const;

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool hold_writes_ = false;
  int held_writes_ = 0;
  bool available_ = true;
  bool refuse_writes_ = false;
  std::map<Key, std::string> items_;
};

}  // namespace pelmar::core::testing
