#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace pelmar::core::testing {

// The development service's admin API (/__dev/), as the tests drive it. Each call
// expects the service to answer 200 and records a test failure otherwise.
class DevServiceAdmin {
 public:
  explicit DevServiceAdmin(int port) : port_(port) {}

  Json get(std::string_view path) const;
  Json post(std::string_view path, const Json& body) const;

  void add_fault(const Json& fault) const { post("/__dev/faults", fault); }
  // Forgets faults, request counts and recorded requests.
  void reset() const { post("/__dev/reset", Json::object()); }
  void add_account(std::string_view email, std::string_view password) const;
  // How many times "METHOD /path" was asked since the last reset.
  std::uint64_t requests(std::string_view method_and_path) const;
  // The same summed over every path of `method` that `path_glob` matches ("*" stands
  // for any run of characters).
  std::uint64_t requests_matching(std::string_view method, std::string_view path_glob) const;
  // Of those, the ones the service's routes have answered: a request whose answer a
  // fault replaced, or that a stall still holds, is not counted.
  std::uint64_t answered_matching(std::string_view method, std::string_view path_glob) const;
  // How many times the faults added since the last reset have acted, summed. A stall
  // counts from the moment its request arrives, so once this moves the request is held.
  std::uint64_t faults_fired() const;
  // The last request of "METHOD /path": its "authorization" and "body".
  Json last_request(std::string_view method_and_path) const;
  // The body of that request as JSON (null when there was none).
  Json last_body(std::string_view method_and_path) const;

 private:
  std::uint64_t count_matching(std::string_view counts_name, std::string_view method,
                               std::string_view path_glob) const;

  int port_;
};

}  // namespace pelmar::core::testing
