#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "api/api_client.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A request's outcome without its value, so requests of different answers share a table.
template <class T>
Status status_of(Result<T> result) {
  if (result) return ok_status();
  return std::move(result).error();
}

// One ApiClient over a fresh configuration folder whose "config.json" names
// `server_url`, with virtual time and a credential store in memory.
class ClientRig {
 public:
  explicit ClientRig(std::string_view server_url,
                     Duration no_progress_limit = kServiceNoProgressLimit);

  // Builds the client again from the folder, as the program does at its next start.
  void restart();

  ApiClient& client() { return *client_; }
  const std::filesystem::path& config_dir() const { return dir_.path(); }
  std::filesystem::path auth_file() const { return dir_ / "auth.json"; }
  ManualClock& clock() { return *clock_; }
  MemoryCredentialStore& credentials() { return *credentials_; }
  AuthStorage& storage() { return *storage_; }
  // The desktop item of the refresh token, if the store holds one.
  std::optional<std::string> stored_refresh_token() const;

 private:
  TempDir dir_;
  Duration no_progress_limit_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AuthStorage> storage_ = std::make_shared<AuthStorage>();
  std::shared_ptr<ApiClient> client_;
};

// A development service of its own with one account, and a client pointed at it.
class DevServiceClientTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  void SetUp() override;

  const DevServiceAdmin& admin() const { return *admin_; }
  ClientRig& rig() { return *rig_; }
  ApiClient& client() { return rig_->client(); }
  DevServiceProcess& service() { return *service_; }
  // Signs the client in by e-mail, as the shell does, then forgets the requests so far.
  void sign_in();

 private:
  std::unique_ptr<DevServiceProcess> service_;
  std::optional<DevServiceAdmin> admin_;
  std::optional<ClientRig> rig_;
};

}  // namespace pelmar::core::testing
