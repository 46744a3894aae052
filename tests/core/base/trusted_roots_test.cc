#include "base/trusted_roots.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "api/ca_roots.h"
#include "base/http_client.h"
#include "support/loopback_server.h"
#include "support/test_certificates.h"

namespace pelmar::core {
namespace {

using testing::make_test_root;
using testing::make_test_server_certificate;
using testing::TestCertificate;

// A TLS server on loopback whose certificate a root made for the test signed.
class TrustedRootsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http_global_init().ok()); }

  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>(server_certificate_.certificate.get(),
                                                   server_certificate_.key.get());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    port_ = testing::listen_on_loopback(*server_, thread_);
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (thread_.joinable()) server_->stop();
  }

  // Two requests at once, so on two connections of one client that trusts `roots`
  // alone: both bodies, or the first failure.
  Result<std::string> fetch_trusting(std::string roots) {
    auto client = PELMAR_TRY(HttpClient::create(HttpClientSettings{.ca_pem = std::move(roots)}));
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/hello";
    auto first = PELMAR_TRY(client->send(HttpRequest{.method = "GET", .url = url}));
    auto second = PELMAR_TRY(client->send(HttpRequest{.method = "GET", .url = url}));
    return PELMAR_TRY(first.read_to_end(1000)) + PELMAR_TRY(second.read_to_end(1000));
  }

  TestCertificate root_ = make_test_root("pelmar test root");
  TestCertificate server_certificate_ = make_test_server_certificate(root_, "127.0.0.1");
  TestCertificate other_root_ = make_test_root("another test root");
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(TrustedRootsTest, ServersAreVerifiedAgainstTheGivenRootsAlone) {
  constexpr const char* kUnverified = "SSL certificate problem: unable to get local issuer";
  constexpr const char* kUnusable = "error signaled by ssl ctx callback";
  const std::string root = root_.pem();
  struct Case {
    const char* name;
    std::string roots;
    const char* failure;  // none: trusted
  };
  const Case cases[] = {
      {"its own root", root, nullptr},
      {"its root among others", other_root_.pem() + "some words between\n" + root, nullptr},
      {"another root only", other_root_.pem(), kUnverified},
      {"the built-in public roots", std::string(builtin_ca_roots_pem()), kUnverified},
      // A text that cannot be read whole trusts nothing.
      {"no text", "", kUnusable},
      {"words only", "no certificate here\n", kUnusable},
      {"a damaged one", "-----BEGIN CERTIFICATE-----\nnot base64 !\n-----END CERTIFICATE-----\n",
       kUnusable},
      {"its root, then half of one", root + root.substr(0, root.size() / 2), kUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> body = fetch_trusting(c.roots);
    if (c.failure == nullptr) {
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, "hellohello");
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_TRUE(body.error().is(CoreError::Kind::Network)) << body.error().debug();
      EXPECT_NE(body.error().text().find(c.failure), std::string::npos) << body.error().text();
    }
  }
}

}  // namespace
}  // namespace pelmar::core
