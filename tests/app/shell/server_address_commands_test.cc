/*
 * Checks the commands that change and probe the server address, mostly through the state around
 * them: the configuration file, the pending links, the registered tasks and the sign-in. Three
 * outcomes are told apart: a refused or failed change keeps the old address and sign-in, the same
 * server in another spelling keeps the sign-in but still stops transfers, and a different server
 * drops the sign-in. Tests sign in first and plant a pending link or a fake task where its fate
 * matters, so that a loss shows afterwards.
 */
#include "shell/server_address_commands.h"

#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/session.h"
#include "app/shell/account_rig_support.h"
#include "base/json.h"
#include "shell/email_sign_in.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using testing::FakeTask;
using ::testing::StartsWith;

class ServerAddressTest : public testing::AccountCommandsTest {
 protected:
  // Goes through a JSON object instead of pasted text, so quotes or backslashes in an address
  // would reach the command correctly escaped.
  CommandAnswer set_url(std::string_view url) {
    return set_server_url(state(), core::Json{{"url", url}}.dump());
  }
  std::string config_text() const { return core::testing::read_file(config_dir() / "config.json"); }
};

TEST_F(ServerAddressTest, RefusedAddressesTouchNothing) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://files.example.net", "server URLs require HTTPS outside this computer"},
      {"https://files.example.net/app", "server URL must be a root origin"},
      {"https://files.example.net/?q=1", "server URL must be a root origin"},
      {"https://user:pw@files.example.net", "server URL cannot include credentials"},
  };
  sign_in();
  const std::string config_before = config_text();
  // This task would stop if asked, so a command that cancelled transfers before checking the
  // address would show up in cancelled() below.
  FakeTask task(*state().tasks, clock(), FakeTask::Stops::WhenCancelled);
  state().pending_links.put("ABCD", "pending-token");
  // The cases share one state on purpose: the checks after the loop hold only if none of the four
  // refusals changed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const CommandAnswer answer = set_url(c.url);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), c.want);
  }
  EXPECT_FALSE(task.cancelled());
  EXPECT_EQ(state().pending_links.get("ABCD"), "pending-token");
  EXPECT_EQ(config_text(), config_before);
  EXPECT_TRUE(core::is_signed_in(client()));
}

TEST_F(ServerAddressTest, SameServerTypedDifferentlyKeepsTheSignIn) {
  sign_in();
  // Plants an old error so that its clearing can be seen at the end.
  client().with_session([](core::SignInState& s) { s.server_url_error = "stale"; });
  state().pending_links.put("ABCD", "pending-token");
  FakeTask task(*state().tasks, clock(), FakeTask::Stops::WhenCancelled);
  std::string typed = server();  // "http://127.0.0.1:PORT"
  typed.replace(0, 4, "HTTP");

  const CommandAnswer answer = set_url("  " + typed + "/ ");

  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(core::Json::parse(answer.text())["loggedIn"], true);
  // Even an unchanged server goes through the full switch: the transfer is cancelled and gone from
  // the registry by the time the answer comes, and pending links are dropped.
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(task.registered());
  EXPECT_EQ(state().pending_links.get("ABCD"), std::nullopt);
  // Compares the exact bytes: two spaces of indent, the normalized address and no newline at the
  // end.
  EXPECT_EQ(config_text(), "{\n  \"serverUrl\": \"" + server() + "\"\n}");
  EXPECT_EQ(core::testing::mode_of(config_dir() / "config.json"), 0600u);
  EXPECT_EQ(client().with_session([](const core::SignInState& s) { return s.server_url_error; }),
            std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(auth_file()));
}

TEST_F(ServerAddressTest, NewServerForgetsTheSignIn) {
  sign_in();
  const CommandAnswer answer = set_url("files.example.net");
  ASSERT_TRUE(answer.ok()) << answer.text();
  EXPECT_EQ(answer.text(),
            R"({"serverUrl":"https://files.example.net","loggedIn":false,"user":null,)"
            R"("credentialWarning":null})");
  // The auth file and the stored refresh token are checked separately, because either could be
  // left behind without the other.
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
  EXPECT_EQ(core::server_url(client()), "https://files.example.net");
  EXPECT_EQ(config_text(), "{\n  \"serverUrl\": \"https://files.example.net\"\n}");
}

TEST_F(ServerAddressTest, TransferThatDoesNotStopKeepsEverything) {
  sign_in();
  state().pending_links.put("ABCD", "pending-token");
  const std::string config_before = config_text();
  // This task records the cancel but never leaves the registry, so the command has to give up
  // waiting for it.
  FakeTask task(*state().tasks, clock(), FakeTask::Stops::Never);

  const CommandAnswer answer = set_url("https://files.example.net");

  EXPECT_EQ(answer.text(), kTransfersStillStopping);
  // The cancel request itself is not taken back. The address, sign-in, links and file stay because
  // they may change only once the transfers have stopped.
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(core::server_url(client()), server());
  EXPECT_TRUE(core::is_signed_in(client()));
  EXPECT_EQ(state().pending_links.get("ABCD"), "pending-token");
  EXPECT_EQ(config_text(), config_before);
}

TEST_F(ServerAddressTest, UnwritableConfigurationKeepsTheAddressAndSignIn) {
  sign_in();
  const std::filesystem::path config = config_dir() / "config.json";
  // The regular file has to go first, since a directory cannot be created over it.
  std::filesystem::remove(config);
  std::filesystem::create_directory(config);  // not writable as a file, even for root

  const CommandAnswer answer = set_url("https://files.example.net");

  ASSERT_FALSE(answer.ok());
  // Only the start is compared; the rest is the reason for the failed write, which may differ
  // between systems.
  EXPECT_THAT(answer.text(), StartsWith("failed to write " + config.string() + ": "));
  // A failed write must not leave the client on an address that the configuration does not hold.
  EXPECT_EQ(core::server_url(client()), server());
  EXPECT_TRUE(core::is_signed_in(client()));
}

TEST_F(ServerAddressTest, TestServerAnswersTrueForAnyJson) {
  // The null entry plants no fault and lets the service answer for itself.
  const char* const bodies[] = {nullptr, "false", "{}"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body == nullptr ? "the service's own answer" : body);
    if (body != nullptr) {
      admin().add_fault({{"path", "/api/desktop/v1/health"}, {"status", 200}, {"body", body}});
    }
    const CommandAnswer answer = test_server(state(), "{}");
    ASSERT_TRUE(answer.ok()) << answer.text();
    // The body's value does not matter, only that it is JSON: even a body of "false" is answered
    // with "true".
    EXPECT_EQ(answer.text(), "true");
  }
}

TEST_F(ServerAddressTest, TestServerFailures) {
  admin().add_fault(
      {{"path", "/api/desktop/v1/health"}, {"status", 200}, {"body", "<html>hi</html>"}});
  EXPECT_THAT(test_server(state(), "{}").text(),
              StartsWith("unexpected response from /api/desktop/v1/health: "));

  // Nothing listens on port 1 of this computer.
  ASSERT_TRUE(set_url("http://127.0.0.1:1").ok());
  // The address change above succeeded although nobody listens there, so changing the address does
  // not depend on reaching the server; the failure first shows here.
  const CommandAnswer unreachable = test_server(state(), "{}");
  EXPECT_FALSE(unreachable.ok());
  EXPECT_THAT(unreachable.text(), StartsWith("network error: "));
}

}  // namespace
}  // namespace pelmar::app
