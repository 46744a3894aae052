#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace pelmar::core::testing {

// One pelmar-dev child with its standard output on a pipe, read as event lines; killed
// (SIGKILL) and reaped if the test leaves it running. It starts with SIGPIPE's default
// action, as from a shell, whatever the test's own process does with it.
class PelmarDevProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRunLimit = std::chrono::seconds(120);

  // `args` without the program: {"send", "--server", ...}. With `with_input` its
  // standard input is a pipe that write_line() feeds (for `serve`).
  explicit PelmarDevProcess(std::vector<std::string> args, bool with_input = false);
  ~PelmarDevProcess();
  PelmarDevProcess(const PelmarDevProcess&) = delete;
  PelmarDevProcess& operator=(const PelmarDevProcess&) = delete;

  // The next event line parsed (each must be a "pelmar://progress" event), or nullopt
  // at the end of the output or the deadline.
  std::optional<nlohmann::json> next_event(Clock::time_point deadline = Clock::now() + kRunLimit);
  // The next output line parsed, whatever it is, or nullopt at the end of the output or
  // the deadline.
  std::optional<nlohmann::json> next_line(Clock::time_point deadline = Clock::now() + kRunLimit);
  // Up to `most` bytes of the output as they come, whatever they are, or nullopt at the
  // end of the output or the deadline.
  std::optional<std::string> read_bytes(std::size_t most, Clock::time_point deadline);
  // One line to the child's standard input; closing it ends a `serve`.
  void write_line(const std::string& line);
  void close_input();
  // Stops reading the child's output: its next write finds no reader.
  void close_output();
  // Whether the pipe of the child's output holds all it can, so that the child's next
  // write waits for room. Pages fill whole when the child writes a page at a time (a line
  // longer than the pipe), which this counts on.
  bool output_full() const;

  // Reads until the end of the output; answers the payload of the last event.
  nlohmann::json last_payload();

  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit status, or -1 when it did not exit normally (a signal). One that has not
  // exited by `deadline` fails the test and is killed.
  int wait(Clock::time_point deadline = Clock::now() + kRunLimit);

 private:
  // Reads what the output holds, `most` bytes at most, into the buffer; false at its end
  // or the deadline.
  bool fill(std::size_t most, Clock::time_point deadline);

  pid_t pid_ = -1;
  UniqueFd output_;
  UniqueFd input_;
  std::string buffer_;
};

}  // namespace pelmar::core::testing
