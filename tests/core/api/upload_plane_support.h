#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/api_client.h"
#include "api/upload_records.h"
#include "base/clock.h"
#include "base/json.h"
#include "support/devservice_process.h"
#include "support/temp_dir.h"

namespace httplib {
class Client;
}

namespace pelmar::core::testing {

inline constexpr char kSenderEmail[] = "sam@example.test";
inline constexpr char kSenderPassword[] = "sam's password";

// The test's own line to the development service: its admin API, what it saw of the
// client's requests, and storage PUTs the way the upload engine would send them.
class DevServiceAdmin {
 public:
  explicit DevServiceAdmin(const std::string& origin);
  ~DevServiceAdmin();

  // POST of a JSON body; answers the JSON of a 200 answer and fails the test otherwise.
  Json post(const std::string& path, const Json& body);
  void add_fault(const Json& fault);

  // Requests seen, by "METHOD /path", admin routes left out.
  int count(const std::string& request);
  int total_requests();
  // {"params", "authorization", "body", "bodyBytes"} of the last such request.
  Json last(const std::string& request);

  // PUT of `bytes` to a presigned storage URL with its required headers; answers the
  // ETag (empty, and the test failed, on any other answer than 200).
  std::string put_object(const std::string& url, const RequiredHeaders& headers,
                         const std::string& bytes);

 private:
  Json stats();

  std::unique_ptr<httplib::Client> http_;
};

// A client on a manual clock against a fresh development service that has one account
// (kSenderEmail), signed out until the test signs in.
class UploadPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override;

  ApiClient& client() { return *client_; }
  DevServiceAdmin& service() { return *admin_; }
  std::string origin() const { return service_->base_url(); }

  // Signs in through the client's own e-mail exchange; answers the access token.
  std::string sign_in();

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();

 private:
  TempDir data_;
  TempDir config_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
  std::shared_ptr<ApiClient> client_;
};

}  // namespace pelmar::core::testing
