// Runs inside a private session bus with an unlocked Secret Service
// (scripts/with-secret-service), never against the user's own keyring.
#include "api/credential_store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/api_client.h"
#include "api/stored_auth.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

// Items are told apart by service and user together. The keyring must hold no desktop item at the
// start, as the first read expects to fail.
TEST(SecretServiceStoreTest, WritesReadsReplacesAndDeletesOneItemPerName) {
  const auto store = secret_service_store();
  EXPECT_FALSE(store->read_secret(kDesktopCredentialService, kRefreshTokenUser).ok());
  // Deleting an item that does not exist counts as success, unlike reading one.
  EXPECT_TRUE(store->delete_secret(kDesktopCredentialService, kRefreshTokenUser).ok());

  ASSERT_TRUE(store->write_secret(kDesktopCredentialService, kRefreshTokenUser, "rt-1").ok());
  // Written between the two desktop writes under the same user name, so a replacement that matched
  // on the user alone would overwrite it.
  ASSERT_TRUE(store->write_secret(kCliCredentialService, kRefreshTokenUser, "cli-rt").ok());
  ASSERT_TRUE(store->write_secret(kDesktopCredentialService, kRefreshTokenUser, "rt-2").ok());

  EXPECT_EQ(store->read_secret(kDesktopCredentialService, kRefreshTokenUser).value(), "rt-2");
  EXPECT_EQ(store->read_secret(kCliCredentialService, kRefreshTokenUser).value(), "cli-rt");

  ASSERT_TRUE(store->delete_secret(kDesktopCredentialService, kRefreshTokenUser).ok());
  EXPECT_FALSE(store->read_secret(kDesktopCredentialService, kRefreshTokenUser).ok());
  EXPECT_EQ(store->read_secret(kCliCredentialService, kRefreshTokenUser).value(), "cli-rt");
  // The keyring outlives this test, so nothing is left in it.
  ASSERT_TRUE(store->delete_secret(kCliCredentialService, kRefreshTokenUser).ok());
}

TEST(SecretServiceStoreTest, StoredSignInLivesInTheItemAcrossAStart) {
  testing::TempDir dir;
  auto storage = std::make_shared<AuthStorage>();
  storage->config_dir = dir.path();
  const auto store = secret_service_store();
  ASSERT_TRUE(http_global_init().ok());

  persist_auth(*storage, *store, "https://pelmar.test", "rt-secret", StoredUser{.id = "u-1"});

  // persist_auth is not asked for a status here; a failed save would show in this flag.
  EXPECT_FALSE(storage->persist_failed.load());
  const std::string file = testing::read_file(dir / "auth.json");
  EXPECT_NE(file.find("\"refreshToken\": null"), std::string::npos) << file;
  // The null above covers only one key; this search finds the token anywhere else in the file.
  EXPECT_EQ(file.find("rt-secret"), std::string::npos) << file;

  ASSERT_TRUE(write_config_file(dir.path(), "https://pelmar.test").ok());
  auto client = new_api_client(
      storage, ApiClientEnvironment{
                   .clock = system_clock(), .credentials = store, .http = service_http_settings()});
  ASSERT_TRUE(client.ok());
  // The file holds only null for the token, so a new client can have got it from nowhere but the
  // keyring item.
  EXPECT_EQ((*client)->with_session([](const SignInState& s) { return s.refresh_token; }),
            "rt-secret");

  forget_stored_auth(*storage, *store);
  // Signing out has to clear both places, the item and the file.
  EXPECT_FALSE(store->read_secret(kDesktopCredentialService, kRefreshTokenUser).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "auth.json"));
}

}  // namespace
}  // namespace pelmar::core
