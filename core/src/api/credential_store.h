#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelmar::core {

// The credential-store item of the refresh token: one secret per service name and user
// name. The desktop program always uses kDesktopCredentialService; the command-line
// client keeps its sign-in apart under its own name.
inline constexpr std::string_view kDesktopCredentialService = "com.pelmar.desktop";
inline constexpr std::string_view kCliCredentialService = "com.pelmar.cli";
inline constexpr std::string_view kRefreshTokenUser = "refresh-token";

// Where secrets are kept outside the configuration files. Each call addresses one item
// and runs synchronously on the calling thread. Failure texts are for logs only:
// callers decide by success alone.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The item's secret; fails also when there is no such item.
  virtual Result<std::string> read_secret(std::string_view service, std::string_view user) = 0;
  // Creates or replaces the item.
  virtual Status write_secret(std::string_view service, std::string_view user,
                              std::string_view secret) = 0;
  // Removes the item; an absent item is not a failure.
  virtual Status delete_secret(std::string_view service, std::string_view user) = 0;
};

// The freedesktop Secret Service on the session bus, items in the default collection.
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace pelmar::core
