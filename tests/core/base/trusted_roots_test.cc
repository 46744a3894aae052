#include "base/trusted_roots.h"

#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/ca_roots.h"
#include "base/http_client.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace pelmar::core {
namespace {

using testing::make_test_root;
using testing::make_test_server_certificate;
using testing::TestCertificate;

// How a client refuses a server that no root it trusts vouches for.
constexpr const char* kUnverified = "SSL certificate problem: unable to get local issuer";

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

  // Whether libcurl, left to its defaults, trusts the server, on a connection of its own.
  bool trusted_by_libcurl_defaults(bool bundle, bool folder) const {
    CURL* easy = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/hello";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    if (!folder) curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK;
  }

  TestCertificate root_ = make_test_root("pelmar test root");
  TestCertificate server_certificate_ = make_test_server_certificate(root_, "127.0.0.1");
  TestCertificate other_root_ = make_test_root("another test root");
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(TrustedRootsTest, ServersAreVerifiedAgainstTheGivenRootsAlone) {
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

// The system's store, where libcurl looks by default (a bundle file, a folder of
// certificates named by their subject's hash), is never trusted beside the given roots.
// The test's root takes the store's place in a mount namespace of one thread alone, which
// then asks the client.
TEST_F(TrustedRootsTest, TheSystemStoreIsNeverTrustedBesideTheGivenRoots) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->cainfo == nullptr && info->capath == nullptr) {
    GTEST_SKIP() << "this libcurl has no default store";
  }
  const testing::TempDir store;
  const std::string root = root_.pem();
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(root_.certificate.get()));
  testing::put_file(store / hashed, root, 0644);
  if (info->cainfo != nullptr) {
    // Also where the bundle is looked for when it lies in the folder that this replaces.
    testing::put_file(store / std::filesystem::path(info->cainfo).filename().string(), root, 0644);
  }

  std::string skipped;
  std::vector<std::string> unfound;  // the parts of the store that libcurl's defaults miss
  std::optional<Result<std::string>> body;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      skipped = "no mount namespace of its own: " + os_error_text(errno);
      return;
    }
    // Nothing mounted here may reach the system's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = "its mounts cannot be made private: " + os_error_text(errno);
      return;
    }
    if (info->capath != nullptr) {
      if (mount(store.path().c_str(), info->capath, nullptr, MS_BIND, nullptr) != 0) {
        skipped = "the store's folder cannot be replaced: " + os_error_text(errno);
        return;
      }
      if (!trusted_by_libcurl_defaults(false, true)) unfound.emplace_back("folder");
    }
    if (info->cainfo != nullptr) {
      const auto bundle = store / std::filesystem::path(info->cainfo).filename().string();
      if (mount(bundle.c_str(), info->cainfo, nullptr, MS_BIND, nullptr) != 0) {
        skipped = "the store's bundle cannot be replaced: " + os_error_text(errno);
        return;
      }
      if (!trusted_by_libcurl_defaults(true, false)) unfound.emplace_back("bundle");
    }
    body.emplace(fetch_trusting(other_root_.pem()));
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;

  // Else the test would pass whatever the client trusts.
  EXPECT_EQ(unfound, std::vector<std::string>{});
  ASSERT_TRUE(body.has_value());
  ASSERT_FALSE(body->ok());
  EXPECT_NE(body->error().text().find(kUnverified), std::string::npos) << body->error().text();
}

}  // namespace
}  // namespace pelmar::core
