#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pelmar::core {

// What every request of one HttpClient shares.
struct HttpClientSettings {
  // Empty means "pelmar-desktop/" followed by the program's version.
  std::string user_agent{};
  std::chrono::seconds connect_timeout{20};
  // Redirects followed in a row before the request fails.
  int max_redirects = 10;
  // Root certificates (PEM, concatenated) that alone verify servers. Without them the
  // TLS library's default store is used.
  std::optional<std::string> ca_pem{};
};

}  // namespace pelmar::core
