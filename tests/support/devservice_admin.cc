#include "support/devservice_admin.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace pelmar::core::testing
