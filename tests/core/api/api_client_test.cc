/*
 * Tests how new_api_client puts together its starting state from config.json, auth.json,
 * transfer-settings.json and a credential store. Input it cannot use leads to defaults, or to an
 * error kept in the session and returned by later requests, while the client itself is still
 * built. Tests fill the folder and the store of a Start first and call client() afterwards, since
 * the files must be there when the client is built. They then look at the session, the request
 * errors or the transfer limits.
 */
#include "api/api_client.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/server_url.h"
#include "api/service_request.h"
#include "api/session.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::MemoryCredentialStore;
using testing::TempDir;

// The shared pointers let a test change the store and the settings after Start exists and before
// client() hands them over. `dir` is declared first, so it is destroyed last, after the members
// that refer to it.
struct Start {
  TempDir dir;
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AuthStorage> storage = std::make_shared<AuthStorage>();

  Start() { storage->config_dir = dir.path(); }

  std::shared_ptr<ApiClient> client() {
    auto built = new_api_client(storage, ApiClientEnvironment{
                                             .clock = std::make_shared<ManualClock>(),
                                             .credentials = credentials,
                                             .http = service_http_settings(),
                                         });
    // A failed build is recorded here without ending the test, because the function returns a
    // value. Callers get null and must stop on it themselves, as they do with ASSERT_NE.
    EXPECT_TRUE(built.ok());
    return built.ok() ? std::move(built).value() : nullptr;
  }
};

// An empty token is written as JSON null, not as an empty string. Both arguments go into the text
// unescaped, so they must not contain quotes or backslashes.
std::string auth_json(std::string_view server, std::string_view token) {
  return R"({"serverUrl":")" + std::string(server) + R"(","refreshToken":)" +
         (token.empty() ? std::string("null") : "\"" + std::string(token) + "\"") +
         R"(,"user":{"id":"u-1"}})";
}

TEST(NewApiClientTest, FallsBackWithoutEverFailing) {
  const std::string origin = default_server_url();
  struct Case {
    // Rows name just the fields they need. The defaults stand for no files, a store that is
    // available and in use, no error, and nobody signed in.
    std::string name{};
    std::optional<std::string> config{};
    std::optional<std::string> auth{};
    std::optional<std::string> item{};
    bool store_available = true;
    bool use_store = true;
    std::string want_url{};
    std::optional<std::string> want_error{};
    std::optional<std::string> want_refresh{};
    bool want_user = false;
  };
  const Case cases[] = {
      {.name = "no files", .want_url = origin},
      {.name = "configured address normalised",
       .config = R"({"serverUrl":"HTTPS://Files.Example:443/"})",
       .want_url = "https://files.example"},
      {.name = "config.json not a record", .config = R"({"serverUrl":true})", .want_url = origin},
      {.name = "refused address leaves a matching auth.json unread",
       .config = R"({"serverUrl":"http://files.example"})",
       .auth = auth_json(origin, "file-rt"),
       .item = "item-rt",
       .want_url = origin,
       .want_error = "server URLs require HTTPS outside this computer"},
      {.name = "auth.json of another server",
       .config = R"({"serverUrl":"https://a.example"})",
       .auth = auth_json("https://a.example/", "file-rt"),
       .item = "item-rt",
       .want_url = "https://a.example"},
      {.name = "item preferred over the file's token",
       .auth = auth_json(origin, "file-rt"),
       .item = "item-rt",
       .want_url = origin,
       .want_refresh = "item-rt",
       .want_user = true},
      {.name = "no item: the file's token",
       .auth = auth_json(origin, "file-rt"),
       .want_url = origin,
       .want_refresh = "file-rt",
       .want_user = true},
      {.name = "store unavailable: the file's token",
       .auth = auth_json(origin, "file-rt"),
       .item = "item-rt",
       .store_available = false,
       .want_url = origin,
       .want_refresh = "file-rt",
       .want_user = true},
      {.name = "store off: the file's token",
       .auth = auth_json(origin, "file-rt"),
       .item = "item-rt",
       .use_store = false,
       .want_url = origin,
       .want_refresh = "file-rt",
       .want_user = true},
      {.name = "no token anywhere: user kept, signed out",
       .auth = auth_json(origin, ""),
       .want_url = origin,
       .want_user = true},
      {.name = "auth.json with usedBytes as a number",
       .auth = R"({"serverUrl":")" + origin +
               R"(","refreshToken":"file-rt","user":{"storage":{"usedBytes":1}}})",
       .item = "item-rt",
       .want_url = origin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start start;
    if (c.config) testing::put_file(start.dir / "config.json", *c.config, 0600);
    if (c.auth) testing::put_file(start.dir / "auth.json", *c.auth, 0600);
    if (c.item) {
      ASSERT_TRUE(
          start.credentials->write_secret(kDesktopCredentialService, kRefreshTokenUser, *c.item)
              .ok());
    }
    // Comes after the item is written, so the "store unavailable" row has an item that exists but
    // cannot be reached.
    start.credentials->set_available(c.store_available);
    start.storage->use_credential_store = c.use_store;
    const auto files_before = testing::dir_entries(start.dir.path());

    auto client = start.client();
    ASSERT_NE(client, nullptr);

    // The checks in this callback are EXPECTs, so one run of a row reports every field that
    // differs.
    client->with_session([&](const SignInState& session) {
      EXPECT_EQ(session.server_url, c.want_url);
      EXPECT_EQ(session.server_url_error, c.want_error);
      EXPECT_EQ(session.refresh_token, c.want_refresh);
      EXPECT_EQ(session.user.has_value(), c.want_user);
      // An access token is not restored in any row, even when a refresh token is.
      EXPECT_EQ(session.access_token, std::nullopt);
    });
    // Starting must neither create nor remove files. The names are compared, not the contents.
    EXPECT_EQ(testing::dir_entries(start.dir.path()), files_before);
  }
}

// The address uses HTTPS, so what gets it refused is its path. Both calls must return the same
// stored error; an attempt to reach the host would fail with another text.
TEST(NewApiClientTest, RefusedAddressFailsEveryRequestBeforeSending) {
  Start start;
  testing::put_file(start.dir / "config.json", R"({"serverUrl":"https://a.example/path"})", 0600);
  auto client = start.client();
  ASSERT_NE(client, nullptr);

  EXPECT_EQ(base_url(*client).error(),
            CoreError::other("invalid server URL: server URL must be a root origin"));
  EXPECT_EQ(request_email_login(*client, "a@b.c", "pw").error(),
            CoreError::other("invalid server URL: server URL must be a root origin"));
}

TEST(NewApiClientTest, TransferSettingsComeFromTheirFile) {
  Start start;
  testing::put_file(start.dir / "transfer-settings.json",
                    R"({"maxConcurrentUploads":2,"uploadBandwidthLimitBps":0})", 0600);
  auto client = start.client();
  ASSERT_NE(client, nullptr);

  // The file leaves out the download count, which therefore keeps its default, while the upload
  // count of 2 is taken over. A bandwidth limit of 0 becomes nullopt, meaning no limit, rather
  // than a rate of zero.
  const TransferSettings settings = current_transfer_settings(client->limits());
  EXPECT_EQ(settings.max_concurrent_uploads, 2u);
  EXPECT_EQ(settings.max_concurrent_downloads, kDefaultMaxConcurrentDownloads);
  EXPECT_EQ(settings.upload_bandwidth_limit_bps, std::nullopt);
}

}  // namespace
}  // namespace pelmar::core
