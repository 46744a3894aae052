#include "core/api/client_rig_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include "api/credential_store.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "base/http_client.h"

namespace pelmar::core::testing {
namespace {

Json answer_json(const httplib::Result& result, std::string_view path) {
  if (!result) {
    ADD_FAILURE() << path << ": no answer from the development service";
    return Json();
  }
  EXPECT_EQ(result->status, 200) << path << ": " << result->body;
  return Json::parse(result->body, nullptr, false);
}

}  // namespace

Json DevServiceAdmin::get(std::string_view path) const {
  httplib::Client http("127.0.0.1", port_);
  return answer_json(http.Get(std::string(path)), path);
}

Json DevServiceAdmin::post(std::string_view path, const Json& body) const {
  httplib::Client http("127.0.0.1", port_);
  return answer_json(http.Post(std::string(path), body.dump(), "application/json"), path);
}

void DevServiceAdmin::add_account(std::string_view email, std::string_view password) const {
  post("/__dev/accounts", Json{{"email", std::string(email)}, {"password", std::string(password)}});
}

std::uint64_t DevServiceAdmin::requests(std::string_view method_and_path) const {
  const Json counts = get("/__dev/stats").value("requests", Json::object());
  return counts.value(std::string(method_and_path), std::uint64_t{0});
}

Json DevServiceAdmin::last_request(std::string_view method_and_path) const {
  return get("/__dev/stats")
      .value("last", Json::object())
      .value(std::string(method_and_path), Json());
}

ClientRig::ClientRig(std::string_view server_url) {
  EXPECT_TRUE(http_global_init().ok());
  storage_->config_dir = dir_.path();
  EXPECT_TRUE(write_config_file(dir_.path(), server_url).ok());
  restart();
}

void ClientRig::restart() {
  auto built = new_api_client(
      storage_, ApiClientEnvironment{
                    .clock = clock_, .credentials = credentials_, .http = service_http_settings()});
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
