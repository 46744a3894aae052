#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace pelmar::core::testing {

// The development service running as a child process on a free loopback port; stopped
// (SIGTERM, then SIGKILL if it lingers) and reaped on destruction.
class DevServiceProcess {
 public:
  // Starts the binary with "--port 0" and `extra_args`, and waits up to a minute for its
  // "listening on" line.
  static Result<std::unique_ptr<DevServiceProcess>> start(std::vector<std::string> extra_args = {});

  DevServiceProcess(pid_t pid, UniqueFd output);
  ~DevServiceProcess();
  DevServiceProcess(const DevServiceProcess&) = delete;
  DevServiceProcess& operator=(const DevServiceProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string base_url() const;

 private:
  Status read_port();

  pid_t pid_;
  UniqueFd output_;  // kept open so a later write by the service cannot fail
  int port_ = 0;
};

}  // namespace pelmar::core::testing
