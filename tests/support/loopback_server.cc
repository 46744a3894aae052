/*
 * Gives tests two kinds of server on the loopback interface: an httplib server run on the caller's
 * thread object, and a bare socket that holds on to what connects. The bare one has a thread that
 * polls the listener and stores each accepted descriptor under mu_. The same lock lets a test
 * count them meanwhile.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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

SilentServer::SilentServer() {
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so bind() picks a free one, and getsockname() then writes its number back
  // into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_.get(), 128) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "a silent server cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listener at once.
  thread_ = std::jthread([this](const std::stop_token& stop) { accept_connections(stop); });
}

std::size_t SilentServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_.size();
}

void SilentServer::accept_connections(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd ready{.fd = listener_.get(), .events = POLLIN, .revents = 0};
    // A stop request does not wake poll(), so it waits 50 ms at most before the loop looks at the
    // token again.
    if (poll(&ready, 1, 50) <= 0) continue;
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    std::lock_guard lock(mu_);
    accepted_.push_back(std::move(connection));
  }
}

}  // namespace pelmar::core::testing
