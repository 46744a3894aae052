#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.h"
#include "base/clock.h"
#include "base/result.h"
#include "support/devservice_process.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A development service of its own with one account and a data folder, and a client
// signed in to it by e-mail on a manual clock, over a configuration folder of its own
// that names the service.
class SignedInService {
 public:
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  // Starts the service with `flags` besides the account and data folder, and signs in.
  static Result<std::unique_ptr<SignedInService>> start(std::vector<std::string> flags = {});

  SignedInService(const SignedInService&) = delete;
  SignedInService& operator=(const SignedInService&) = delete;

  ApiClient& client() { return *client_; }
  const std::shared_ptr<ApiClient>& shared_client() const { return client_; }
  ManualClock& clock() { return *clock_; }
  const std::filesystem::path& config_dir() const { return config_.path(); }
  DevServiceProcess& service() { return *service_; }

 private:
  SignedInService() = default;

  TempDir data_;
  TempDir config_;
  std::unique_ptr<DevServiceProcess> service_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ApiClient> client_;
};

}  // namespace pelmar::core::testing
