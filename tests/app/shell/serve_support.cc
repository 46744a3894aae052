#include "app/shell/serve_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <utility>

#include "api/api_client.h"
#include "api/session.h"
#include "api/stored_auth.h"

namespace pelmar::app::testing {

std::int64_t proc_status_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

std::string save_sign_in(const std::filesystem::path& config, std::string_view email,
                         std::string_view password) {
  auto storage = std::make_shared<core::AuthStorage>();
  storage->config_dir = config;
  storage->use_credential_store = false;
  auto client = core::new_api_client(storage);
  EXPECT_TRUE(client);
  if (!client) return {};
  auto tokens = core::request_email_login(**client, email, password);
  EXPECT_TRUE(tokens) << tokens.error().debug();
  if (!tokens) return {};
  std::string refresh = tokens->refresh_token;
  core::store_tokens(**client, std::move(*tokens));
  return refresh;
}

std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline) {
  std::vector<core::Json> lines;
  while (auto line = serve.next_line(deadline)) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace pelmar::app::testing
