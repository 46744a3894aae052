#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/wait_until.h"

namespace pelmar::core::testing {

int listen_on_loopback(httplib::Server& server, std::jthread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    ADD_FAILURE() << "no free loopback port for a stand-in server";
    return 0;
  }
  thread = std::jthread([&server] { server.listen_after_bind(); });
  const auto running = wait_until([&] { return server.is_running(); }, std::chrono::seconds(30),
                                  "a stand-in server to listen");
  if (!running) {
    ADD_FAILURE() << running.message();
    return 0;
  }
  return port;
}

}  // namespace pelmar::core::testing
