/*
 * Gives the upload tests a dev service process, a client set up to talk to it, and plain HTTP
 * access to the service's admin endpoints and storage URLs. SetUp starts the process, writes its
 * address to the config file and builds the client from that folder; sign_in then fetches and
 * stores tokens. Failed admin and storage requests are recorded as test failures and answered with
 * an empty value, so the test goes on and the caller must cope with that value.
 */
#include "core/api/upload_plane_support.h"

#include <httplib.h>

#include "api/session.h"
#include "api/stored_auth.h"
#include "base/http_client.h"
#include "base/url.h"
#include "support/memory_credential_store.h"

namespace pelmar::core::testing {

DevServiceAdmin::DevServiceAdmin(const std::string& origin)
    : http_(std::make_unique<httplib::Client>(origin)) {}

// Defined here because deleting the client through its unique_ptr needs the complete httplib type,
// which this file includes.
DevServiceAdmin::~DevServiceAdmin() = default;

Json DevServiceAdmin::post(const std::string& path, const Json& body) {
  const auto res = http_->Post(path.c_str(), body.dump(), "application/json");
  // A missing answer has no status or body, so it is tested first, and the message below makes the
  // same distinction.
  if (!res || res->status != 200) {
    ADD_FAILURE() << "POST " << path << ": " << (res ? res->body : "no answer");
    return Json::object();
  }
  return Json::parse(res->body);
}

void DevServiceAdmin::add_fault(const Json& fault) { post("/__dev/faults", fault); }

Json DevServiceAdmin::stats() {
  const auto res = http_->Get("/__dev/stats");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET /__dev/stats: " << (res ? res->body : "no answer");
    return Json::object();
  }
  return Json::parse(res->body);
}

// A request that is not in the counters counts as 0, so tests can assert that something was never
// sent.
int DevServiceAdmin::count(const std::string& request) {
  return stats()["requests"].value(request, 0);
}

int DevServiceAdmin::total_requests() {
  int total = 0;
  for (const auto& [request, count] : stats()["requests"].items()) total += count.get<int>();
  return total;
}

Json DevServiceAdmin::last(const std::string& request) {
  return stats()["last"].value(request, Json());
}

std::string DevServiceAdmin::put_object(const std::string& url, const RequiredHeaders& headers,
                                        const std::string& bytes) {
  const Result<Url> parsed = Url::parse(url);
  if (!parsed) {
    ADD_FAILURE() << "storage URL " << url << ": " << parsed.error().text();
    return "";
  }
  // Only path and query are sent, through the client already bound to the service's origin. A
  // storage URL on another host would therefore still go to the dev service.
  const std::string target = parsed->path() + (parsed->query() ? "?" + *parsed->query() : "");
  httplib::Headers sent(headers.begin(), headers.end());
  const auto res = http_->Put(target.c_str(), sent, bytes, "application/octet-stream");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "PUT " << url << ": "
                  << (res ? std::to_string(res->status) + " " + res->body : "no answer");
    return "";
  }
  return res->get_header_value("ETag");
}

// The steps depend on each other: the service must be running before its address is known, and the
// address is in the config file before the client is built on that folder.
void UploadPlaneTest::SetUp() {
  ASSERT_TRUE(http_global_init().ok());
  auto service = DevServiceProcess::start({"--data-dir", data_.path().string(), "--account",
                                           std::string(kSenderEmail) + ":" + kSenderPassword});
  ASSERT_TRUE(service.ok()) << service.error().text();
  service_ = std::move(service).value();
  admin_ = std::make_unique<DevServiceAdmin>(service_->base_url());
  ASSERT_TRUE(write_config_file(config_.path(), service_->base_url()).ok());
  auto storage = std::make_shared<AuthStorage>();
  storage->config_dir = config_.path();
  // With the store off, the refresh token stays in the auth file inside the test's own config
  // folder.
  storage->use_credential_store = false;
  auto client = new_api_client(
      storage, ApiClientEnvironment{.clock = clock_,
                                    .credentials = std::make_shared<MemoryCredentialStore>()});
  ASSERT_TRUE(client.ok()) << client.error().text();
  client_ = std::move(client).value();
}

std::string UploadPlaneTest::sign_in() {
  auto tokens = request_email_login(client(), kSenderEmail, kSenderPassword);
  EXPECT_TRUE(tokens.ok()) << tokens.error().text();
  if (!tokens) return "";
  // Copied before the move below, which hands the tokens over to store_tokens.
  std::string access = tokens->access_token;
  store_tokens(client(), std::move(tokens).value());
  return access;
}

}  // namespace pelmar::core::testing
