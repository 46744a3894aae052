/*
 * Checks how a sign-in is saved, read back and forgotten across the credential store and the auth
 * file. persist_auth puts the refresh token into the store when it can and leaves null in the
 * file; with the store off, unavailable or refusing, the token goes into the file instead. A
 * malformed file reads as no sign-in at all. Each test has its own temporary folder and in-memory
 * store, and several compare exact text because the file format is part of what is kept stable.
 */
#include "api/stored_auth.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::MemoryCredentialStore;
using testing::TempDir;

// Mixes present and absent optional fields on purpose: the plan has a value while the subscription
// plan and the capacity have none, so the written file must show null for those two and not leave
// the keys out.
const StoredUser kUser{
    .id = "u-1",
    .email = "ada@example.com",
    .plan = "free",
    .subscription_plan = std::nullopt,
    .storage = StoredStorage{.used_bytes = "1024", .capacity_bytes = std::nullopt},
};

class StoredAuthTest : public ::testing::Test {
 protected:
  // The folder is set here because storage_ is built before this body runs. dir_ is declared
  // first, so the folder exists before the other members and outlives them.
  StoredAuthTest() { storage_.config_dir = dir_.path(); }

  // Looks only at the desktop entry. A token saved under the command-line identity is not visible
  // through this helper.
  std::optional<std::string> item() const {
    return credentials_.item(kDesktopCredentialService, kRefreshTokenUser);
  }
  std::filesystem::path auth_file() const { return dir_ / "auth.json"; }

  TempDir dir_;
  AuthStorage storage_;
  MemoryCredentialStore credentials_;
};

// Pins the whole file text, including two-space indentation, key order and no newline at the end.
TEST_F(StoredAuthTest, TokenGoesToTheStoreAndTheFileIsExact) {
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);

  EXPECT_EQ(item(), "rt-1");
  EXPECT_EQ(testing::read_file(auth_file()),
            "{\n"
            "  \"serverUrl\": \"https://a.example\",\n"
            "  \"refreshToken\": null,\n"
            "  \"user\": {\n"
            "    \"id\": \"u-1\",\n"
            "    \"email\": \"ada@example.com\",\n"
            "    \"plan\": \"free\",\n"
            "    \"subscriptionPlan\": null,\n"
            "    \"storage\": {\n"
            "      \"usedBytes\": \"1024\",\n"
            "      \"capacityBytes\": null\n"
            "    }\n"
            "  }\n"
            "}");
  // The mode leaves the file to its owner alone, which matters because it can hold the refresh
  // token itself when the store is not used.
  EXPECT_EQ(testing::mode_of(auth_file()), 0600u);
  EXPECT_FALSE(storage_.persist_failed.load());
}

TEST_F(StoredAuthTest, TokenFallsBackToTheFileWhileTheStoreIsUnavailable) {
  credentials_.set_available(false);
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", std::nullopt);
  EXPECT_EQ(testing::read_file(auth_file()),
            "{\n"
            "  \"serverUrl\": \"https://a.example\",\n"
            "  \"refreshToken\": \"rt-1\",\n"
            "  \"user\": null\n"
            "}");
  // Falling back to the file counts as a successful save, so the failure flag stays down.
  EXPECT_FALSE(storage_.persist_failed.load());

  // Once the store is back, the next save moves the token out of the file: rt-2 lands in the store
  // and the file returns to null, so no second copy stays behind.
  credentials_.set_available(true);
  persist_auth(storage_, credentials_, "https://a.example", "rt-2", std::nullopt);
  EXPECT_EQ(item(), "rt-2");
  EXPECT_EQ(read_auth_file(auth_file()).value().refresh_token, std::nullopt);
}

TEST_F(StoredAuthTest, RefusedWriteRemovesTheOlderItem) {
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);
  // Writes are refused from here on, yet removing an item must still work, since the older token
  // has to disappear.
  credentials_.set_refuse_writes(true);

  persist_auth(storage_, credentials_, "https://a.example", "rt-2", kUser);

  // Left in place, the spent rt-1 would win over the file at the next start.
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(read_auth_file(auth_file()).value().refresh_token, "rt-2");
}

TEST_F(StoredAuthTest, StoreOffKeepsTheTokenInTheFileOnly) {
  storage_.use_credential_store = false;
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(read_auth_file(auth_file()).value().refresh_token, "rt-1");
}

TEST_F(StoredAuthTest, CommandLineIdentityUsesItsOwnItem) {
  // The identity selects the service name of the item while the user name stays the same, so
  // desktop and command line do not overwrite each other's token.
  storage_.cli_identity = true;
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_EQ(credentials_.item(kCliCredentialService, kRefreshTokenUser), "rt-1");
}

TEST_F(StoredAuthTest, UnwritableFileSetsTheFlagAndWritesOneLine) {
  // A missing folder: as root, a read-only one would still be writable.
  storage_.config_dir = dir_ / "missing";
  // Cleared first, so the raised flag checked below can only come from this save.
  storage_.persist_failed.store(false);

  ::testing::internal::CaptureStderr();
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);

  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[pelmar] failed to persist auth state: failed to write " +
                (dir_ / "missing" / "auth.json").string() +
                ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(storage_.persist_failed.load());
  // The two halves of a save are independent: the file write failed, but the token still reached
  // the store.
  EXPECT_EQ(item(), "rt-1");
}

TEST_F(StoredAuthTest, ForgetRemovesBothAndNeverComplains) {
  persist_auth(storage_, credentials_, "https://a.example", "rt-1", kUser);
  // Raised by hand to show that forgetting also clears a failure left over from an earlier save.
  storage_.persist_failed.store(true);

  ::testing::internal::CaptureStderr();
  forget_stored_auth(storage_, credentials_);
  forget_stored_auth(storage_, credentials_);  // nothing left to remove
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  EXPECT_EQ(item(), std::nullopt);
  EXPECT_FALSE(storage_.persist_failed.load());
}

// Unknown keys are ignored, missing optional fields become nullopt, and an array is read by
// position as address, token and user. A wrong type, a missing usedBytes, a repeated key or
// trailing text rejects the whole file, not just the field concerned.
TEST_F(StoredAuthTest, ReadsAuthFileByTheRecordRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<AuthFile> want;
  };
  const Case cases[] = {
      {"written form read back",
       R"({"serverUrl":"https://a.example","refreshToken":null,"user":{"id":"u-1",)"
       R"("storage":{"usedBytes":"5","capacityBytes":"10"}}})",
       AuthFile{.server_url = "https://a.example",
                .refresh_token = std::nullopt,
                .user = StoredUser{.id = "u-1",
                                   .email = std::nullopt,
                                   .plan = std::nullopt,
                                   .subscription_plan = std::nullopt,
                                   .storage =
                                       StoredStorage{.used_bytes = "5", .capacity_bytes = "10"}}}},
      {"additional keys", R"({"serverUrl":"https://a.example","theme":{"dark":true}})",
       AuthFile{
           .server_url = "https://a.example", .refresh_token = std::nullopt, .user = std::nullopt}},
      {"array form", R"(["https://a.example","rt-1",null])",
       AuthFile{.server_url = "https://a.example", .refresh_token = "rt-1", .user = std::nullopt}},
      {"usedBytes as a number", R"({"serverUrl":"x","user":{"storage":{"usedBytes":5}}})",
       std::nullopt},
      {"storage without usedBytes", R"({"serverUrl":"x","user":{"storage":{}}})", std::nullopt},
      {"repeated key", R"({"serverUrl":"x","serverUrl":"y"})", std::nullopt},
      {"text after the object", R"({"serverUrl":"x"} x)", std::nullopt},
      {"not an object", R"("https://a.example")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::put_file(auth_file(), c.text, 0600);
    EXPECT_EQ(read_auth_file(auth_file()), c.want);
  }
  std::filesystem::remove(auth_file());
  // A missing file gives the same answer as a malformed one, so callers cannot tell the two apart.
  EXPECT_EQ(read_auth_file(auth_file()), std::nullopt);
}

TEST_F(StoredAuthTest, ConfigFileRoundTrip) {
  EXPECT_EQ(read_configured_server_url(dir_.path()), std::nullopt);

  ASSERT_TRUE(write_config_file(dir_.path(), "http://127.0.0.1:8080").ok());
  EXPECT_EQ(testing::read_file(dir_ / "config.json"),
            "{\n  \"serverUrl\": \"http://127.0.0.1:8080\"\n}");
  EXPECT_EQ(testing::mode_of(dir_ / "config.json"), 0600u);
  EXPECT_EQ(read_configured_server_url(dir_.path()), "http://127.0.0.1:8080");

  // A null address, an address of the wrong type and text that is not JSON all read as no
  // configured address rather than as an error.
  for (const char* text : {R"({"serverUrl":null})", R"({"serverUrl":8080})", "not json"}) {
    SCOPED_TRACE(text);
    testing::put_file(dir_ / "config.json", text, 0600);
    EXPECT_EQ(read_configured_server_url(dir_.path()), std::nullopt);
  }
}

}  // namespace
}  // namespace pelmar::core
