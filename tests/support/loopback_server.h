#pragma once

#include <httplib.h>

#include <thread>

namespace pelmar::core::testing {

// Binds `server` to a free port on 127.0.0.1, runs it on `thread` and waits (with a
// deadline) until it listens, since a stop() sent before that is lost. Answers the port,
// or 0 after recording a test failure.
int listen_on_loopback(httplib::Server& server, std::jthread& thread);

}  // namespace pelmar::core::testing
