#pragma once

#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar::core::testing {

// Binds `server` to a free port on 127.0.0.1, runs it on `thread` and waits (with a
// deadline) until it listens, since a stop() sent before that is lost. Answers the port,
// or 0 after recording a test failure.
int listen_on_loopback(httplib::Server& server, std::jthread& thread);

// A server on 127.0.0.1 that accepts every connection and never answers or closes one,
// as a hung service does: a request to it waits until its own limit or cancel ends it.
class SilentServer {
 public:
  // Records a test failure (and answers port 0) when it cannot listen.
  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  void accept_connections(const std::stop_token& stop);

  UniqueFd listener_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<UniqueFd> accepted_;
  std::jthread thread_;  // last: stopped and joined before the descriptors close
};

}  // namespace pelmar::core::testing
