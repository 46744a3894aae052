#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace pelmar::core::testing {

// What a child's standard output is, as users hand it over.
enum class OutputKind {
  Pipe,
  Terminal,  // a pseudo-terminal in its default (cooked) mode
  // A pseudo-terminal's master side, read on its slave side in raw mode. The test holds a
  // copy of the master side until the child has exited: the terminal hangs up, dropping
  // what its slave side has not read, once no master side is left.
  TerminalMaster,
  Socket,  // one end of a stream socket pair
  File,    // a regular file, read by the test once the child has exited
  Full,    // /dev/full: every write fails with ENOSPC
  // A description that the test opened and holds (ChildStreams::output_description), as
  // a shell hands over `> file` or `>> log`: the child shares its offset and flags.
  Description,
};

// A child's standard descriptors.
struct ChildStreams {
  // Its standard input is a pipe that write_line() feeds (for `serve`).
  bool input = false;
  OutputKind output = OutputKind::Pipe;
  std::filesystem::path output_file{};  // for OutputKind::File
  int output_description = -1;          // for OutputKind::Description
  // The description of the output is made non-blocking first, as by an event loop of the
  // program that hands it over and shares it.
  bool output_non_blocking = false;
  // OutputKind::Terminal: the child leads a session of its own, whose controlling terminal
  // is that terminal (as for a job that a shell starts on it), so that /dev/tty names it.
  bool controlling_terminal = false;
  // Standard error: onto the output's own description (2>&1), to a file (opened by the
  // child, after its output), to a pipe or a terminal of either side (OutputKind::Pipe,
  // Terminal, TerminalMaster) that the test reads with next_error_line(), or the test's.
  bool errors_to_output = false;
  std::optional<std::filesystem::path> errors_file{};
  std::optional<OutputKind> errors_to_test{};
  // A standard descriptor that the child starts without (<&-, >&-).
  std::optional<int> closed{};
  // The largest file the child may write, in bytes (RLIMIT_FSIZE, as `ulimit -f` sets it).
  std::optional<std::uint64_t> file_size_limit{};
  // The child leads a session of its own, as a job started from another login does: where
  // the kernel schedules each session as one group (autogroup), the child gets a share of
  // the processors apart from the test's threads and from other tests.
  bool own_session = false;
};

// One pelmar-dev child with its standard output on a pipe (or as `ChildStreams` says), read
// as event lines; killed (SIGKILL) and reaped if the test leaves it running. It starts with
// SIGPIPE's default action, as from a shell, whatever the test's own process does with it.
class PelmarDevProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRunLimit = std::chrono::seconds(120);

  // `args` without the program: {"send", "--server", ...}.
  PelmarDevProcess(std::vector<std::string> args, const ChildStreams& streams);
  explicit PelmarDevProcess(std::vector<std::string> args, bool with_input = false)
      : PelmarDevProcess(std::move(args), ChildStreams{.input = with_input}) {}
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
  // The next line of the child's standard error (ChildStreams::errors_to_test) without its
  // line break, or nullopt at its end or the deadline.
  std::optional<std::string> next_error_line(Clock::time_point deadline);
  // One line to the child's standard input; closing it ends a `serve`. A child that has
  // ended fails the test here, and the test goes on.
  void write_line(const std::string& line);
  // Writes `bytes` to the child's standard input as far as it reads them, until all are
  // written or it has taken nothing for `quiet`; answers the count written.
  std::size_t feed(std::string_view bytes, std::chrono::milliseconds quiet);
  void close_input();
  // Stops reading the child's output: its next write finds no reader.
  void close_output();
  // Whether the pipe of the child's output holds all it can, so that the child's next
  // write waits for room: every page of it is taken. A child that writes a line longer
  // than the pipe fills every page but the first it finds begun, which this counts on.
  bool output_full() const;
  // Whether the child's output holds bytes not read yet.
  bool output_unread() const;
  // Whether the pipe of the child's input holds bytes it has not read yet.
  bool input_unread() const;

  // Reads until the end of the output; answers the payload of the last event.
  nlohmann::json last_payload();

  pid_t pid() const { return pid_; }
  // The processor time (user and system) that the child's threads named `thread` have
  // used so far; none once they have ended.
  std::chrono::duration<double> thread_cpu_time(std::string_view thread) const;
  void signal(int number);
  // The exit status, or -1 when it did not exit normally (a signal). One that has not
  // exited by `deadline` fails the test and is killed. What the output holds unread then
  // can still be read.
  int wait(Clock::time_point deadline = Clock::now() + kRunLimit);
  // As wait(), but one that has not exited by `deadline` is killed without failing the
  // test, and answers nullopt: for a test that judges the run as a whole afterwards.
  std::optional<int> exit_status(Clock::time_point deadline);

 private:
  // Reads what `fd` holds, `most` bytes at most, onto `buffer`; false at its end or the
  // deadline.
  bool fill(int fd, std::string& buffer, std::size_t most, Clock::time_point deadline) const;
  // Reads all that the terminal of OutputKind::TerminalMaster holds, once the child has
  // exited, onto the output's buffer.
  void read_terminal_to_its_end();

  pid_t pid_ = -1;
  // The output, or standard error, is a terminal's: its line breaks come as "\r\n".
  bool terminal_ = false;
  bool errors_terminal_ = false;
  UniqueFd output_;
  UniqueFd held_master_;  // OutputKind::TerminalMaster's, until the child has exited
  UniqueFd input_;
  UniqueFd errors_;
  std::string buffer_;
  std::string error_buffer_;
};

}  // namespace pelmar::core::testing
