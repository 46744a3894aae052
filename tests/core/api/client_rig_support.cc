/*
 * Sets up an API client for tests, either alone or against a development service started for the
 * test. The rig writes the configuration before it builds the client, and a rebuild passes in the
 * same clock, credentials and storage objects, so those outlive the old client. The fixture starts
 * the service first, adds the account, and only then points the rig at the service's URL.
 */
#include "core/api/client_rig_support.h"

#include <gtest/gtest.h>

#include "api/credential_store.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "base/http_client.h"

namespace pelmar::core::testing {

ClientRig::ClientRig(std::string_view server_url, Duration no_progress_limit)
    : no_progress_limit_(no_progress_limit) {
  // EXPECT rather than ASSERT, because a constructor cannot hold the value-less return that ASSERT
  // makes on failure.
  EXPECT_TRUE(http_global_init().ok());
  storage_->config_dir = dir_.path();
  EXPECT_TRUE(write_config_file(dir_.path(), server_url).ok());
  restart();
}

void ClientRig::restart() {
  auto built =
      new_api_client(storage_, ApiClientEnvironment{.clock = clock_,
                                                    .credentials = credentials_,
                                                    .http = service_http_settings(),
                                                    .no_progress_limit = no_progress_limit_});
  if (!built) {
    ADD_FAILURE() << "new_api_client: " << built.error().debug();
    return;
  }
  client_ = std::move(built).value();
}

std::optional<std::string> ClientRig::stored_refresh_token() const {
  return credentials_->item(kDesktopCredentialService, kRefreshTokenUser);
}

void DevServiceClientTest::SetUp() {
  auto started = DevServiceProcess::start();
  ASSERT_TRUE(started.ok()) << started.error().debug();
  service_ = std::move(started).value();
  admin_.emplace(service_->port());
  admin_->add_account(kEmail, kPassword);
  rig_.emplace(service_->base_url());
}

void DevServiceClientTest::sign_in() {
  Result<AuthTokensResp> tokens = request_email_login(client(), kEmail, kPassword);
  ASSERT_TRUE(tokens.ok()) << tokens.error().debug();
  store_tokens(client(), std::move(tokens).value());
  admin_->reset();
}

}  // namespace pelmar::core::testing
