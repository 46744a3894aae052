/*
 * Runs pelmar-dev as a child process and lets a test drive it as a shell or another program would.
 * The constructor builds the descriptors, queues them as spawn actions and starts the child. Reads
 * then go through fill(), which appends to a buffer from which lines or bytes are cut, each with a
 * deadline. exit_status() reaps the child and sets pid_ to -1, which tells the destructor that
 * nothing is left to kill. Output left in a pipe or buffer can be read after that.
 */
#include "support/pelmar_dev_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/wait_until.h"

extern char** environ;

namespace pelmar::core::testing {
namespace {

// What one read of the output takes at most.
constexpr std::size_t kReadChunk = 4096;

// A pseudo-terminal in its default (cooked) mode, both sides close-on-exec: answers its
// master side, and puts its slave side into `slave`.
UniqueFd open_terminal(UniqueFd& slave) {
  int master = -1;
  int slave_fd = -1;
  EXPECT_EQ(openpty(&master, &slave_fd, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
  slave.reset(slave_fd);
  return UniqueFd(master);
}

// The same, its slave side in raw mode so that it reads what was written as it was.
UniqueFd open_raw_terminal(UniqueFd& slave) {
  UniqueFd master = open_terminal(slave);
  termios raw{};
  tcgetattr(slave.get(), &raw);
  // Raw mode turns off echo, line editing and the translation of line breaks.
  cfmakeraw(&raw);
  tcsetattr(slave.get(), TCSANOW, &raw);
  return master;
}

// write(2) to the child's input. A child that has ended fails it with EPIPE, which the
// caller reports, instead of a SIGPIPE that would end the whole test program: the signal
// is blocked in this thread for the write, and the one it raised taken back.
ssize_t write_to_child(int fd, const char* bytes, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
  const ssize_t wrote = write(fd, bytes, size);
  const int error = errno;
  // If the caller had SIGPIPE blocked already, the signal is left pending, since it cannot be told
  // from one that was pending before.
  if (wrote < 0 && error == EPIPE && sigismember(&saved, SIGPIPE) == 0) {
    // A zero timeout: the signal is taken if it is pending, without waiting for one.
    const timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // The calls since the write may have changed errno, and the callers read it.
  errno = error;
  return wrote;
}

}  // namespace

PelmarDevProcess::PelmarDevProcess(std::vector<std::string> args, const ChildStreams& streams) {
  args.insert(args.begin(), PELMAR_DEV_BIN);
  // Goes in front of the program put there just before: a limit of 4096 gives prlimit,
  // --fsize=4096, --, the program, then its arguments.
  if (streams.file_size_limit) {
    // Set by a program that then execs the child, so the limit holds from its first write.
    args.insert(args.begin(),
                {"/usr/bin/prlimit", "--fsize=" + std::to_string(*streams.file_size_limit), "--"});
  }
  // These pointers lead into the strings of args, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's end of its output; ours (output_) is read.
  UniqueFd child_output;
  int fds[2];
  switch (streams.output) {
    case OutputKind::Pipe:
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      output_.reset(fds[0]);
      child_output.reset(fds[1]);
      break;
    case OutputKind::Terminal:
      output_ = open_terminal(child_output);
      terminal_ = true;
      break;
    case OutputKind::TerminalMaster:
      // The sides are swapped against Terminal: the child writes to the master, and output_
      // receives the slave.
      child_output = open_raw_terminal(output_);
      held_master_.reset(fcntl(child_output.get(), F_DUPFD_CLOEXEC, 0));
      break;
    case OutputKind::Socket:
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      output_.reset(fds[0]);
      child_output.reset(fds[1]);
      break;
    case OutputKind::File:
      // Here, as for Full and Description, output_ stays empty, so the reading methods have
      // nothing to read from.
      child_output.reset(
          open(streams.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      break;
    case OutputKind::Full:
      child_output.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
      break;
    case OutputKind::Description:
      // The duplicate shares the description, and closing it later leaves the test's own
      // descriptor open.
      child_output.reset(fcntl(streams.output_description, F_DUPFD_CLOEXEC, 0));
      break;
  }
  EXPECT_TRUE(child_output.valid());
  if (streams.output_non_blocking) {
    // The flag belongs to the description, not the descriptor, so it carries over to the child's
    // copy made by dup2.
    fcntl(child_output.get(), F_SETFL, fcntl(child_output.get(), F_GETFL) | O_NONBLOCK);
  }
  if (streams.controlling_terminal) {
    // Opened by the child, a session leader by then, so that it becomes its terminal.
    char name[64] = {};
    EXPECT_EQ(ttyname_r(child_output.get(), name, sizeof name), 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, name, O_RDWR, 0);
  } else {
    // dup2 leaves close-on-exec off on the new descriptor, so standard output survives the exec
    // while the original closes.
    posix_spawn_file_actions_adddup2(&actions, child_output.get(), STDOUT_FILENO);
  }
  UniqueFd child_errors;
  if (streams.errors_to_output) {
    // Spawn actions run in the order they were added, so standard output is already in place when
    // it is copied here.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (streams.errors_file) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.errors_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (streams.errors_to_test == OutputKind::TerminalMaster) {
    child_errors = open_raw_terminal(errors_);
  } else if (streams.errors_to_test == OutputKind::Terminal) {
    errors_ = open_terminal(child_errors);
    errors_terminal_ = true;
  } else if (streams.errors_to_test) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    errors_.reset(fds[0]);
    child_errors.reset(fds[1]);
  }
  if (child_errors.valid()) {
    posix_spawn_file_actions_adddup2(&actions, child_errors.get(), STDERR_FILENO);
  }
  UniqueFd read_end;
  if (streams.input) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    input_.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  }
  // Added after the other actions, so that it closes what they have put on that descriptor.
  if (streams.closed) posix_spawn_file_actions_addclose(&actions, *streams.closed);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_action;
  sigemptyset(&default_action);
  sigaddset(&default_action, SIGPIPE);
  // An ignored signal stays ignored across exec, so without this the child would inherit a SIGPIPE
  // that the test process ignores.
  posix_spawnattr_setsigdefault(&attributes, &default_action);
  posix_spawnattr_setflags(
      &attributes,
      static_cast<short>(
          POSIX_SPAWN_SETSIGDEF |
          (streams.controlling_terminal || streams.own_session ? POSIX_SPAWN_SETSID : 0)));
  // The child's ends held by local variables close when the constructor returns. If the test kept
  // a pipe's write end open, it would never see the end of the output.
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

PelmarDevProcess::~PelmarDevProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<nlohmann::json> PelmarDevProcess::next_event(Clock::time_point deadline) {
  std::optional<nlohmann::json> line = next_line(deadline);
  if (line) {
    // A line of another kind is recorded as a failure but still returned.
    EXPECT_EQ(line->value("event", ""), "pelmar://progress") << line->dump();
  }
  return line;
}

void PelmarDevProcess::write_line(const std::string& line) {
  const std::string whole = line + "\n";
  const ssize_t wrote = write_to_child(input_.get(), whole.data(), whole.size());
  // Saved at once, before the check below can change it.
  const int error = errno;
  EXPECT_EQ(wrote, static_cast<ssize_t>(whole.size()))
      << "the child's input: " << std::strerror(error);
}

std::size_t PelmarDevProcess::feed(std::string_view bytes, std::chrono::milliseconds quiet) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    pollfd room{.fd = input_.get(), .events = POLLOUT, .revents = 0};
    // The quiet time starts anew with each chunk, so a slow but steady reader is fed to the end.
    if (poll(&room, 1, static_cast<int>(quiet.count())) <= 0) break;
    // No more than a pipe surely takes once it has room, so that the write never waits.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808.
    const ssize_t wrote = write_to_child(input_.get(), bytes.data() + written, chunk);
    if (wrote < 0 && errno != EINTR && errno != EAGAIN) break;
    if (wrote > 0) written += static_cast<std::size_t>(wrote);
  }
  return written;
}

void PelmarDevProcess::close_input() { input_.reset(); }

void PelmarDevProcess::close_output() { output_.reset(); }

bool PelmarDevProcess::output_unread() const {
  int held = 0;
  // Counts what the kernel holds, not what an earlier read has already moved into buffer_.
  return ioctl(output_.get(), FIONREAD, &held) == 0 && held > 0;
}

bool PelmarDevProcess::input_unread() const {
  int held = 0;
  return ioctl(input_.get(), FIONREAD, &held) == 0 && held > 0;
}

bool PelmarDevProcess::output_full() const {
  const int size = fcntl(output_.get(), F_GETPIPE_SZ);
  int held = 0;
  // In a pipe of 65536 bytes with 4096-byte pages, more than 61440 bytes cannot fit in 15 pages,
  // so all 16 are in use. On an output that is not a pipe the size query fails, and the answer is
  // false.
  return size > 0 && ioctl(output_.get(), FIONREAD, &held) == 0 && held > size - PIPE_BUF;
}

std::optional<nlohmann::json> PelmarDevProcess::next_line(Clock::time_point deadline) {
  while (true) {
    // Looked for before reading, since one read may bring several lines; those are handed out even
    // after the deadline. An unfinished last line stays in buffer_, where read_bytes() can still
    // get it.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // With exceptions off, a bad line gives a discarded value, which is returned after the
      // failure is recorded.
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
      return parsed;
    }
    if (!fill(output_.get(), buffer_, kReadChunk, deadline)) return std::nullopt;
  }
}

std::optional<std::string> PelmarDevProcess::next_error_line(Clock::time_point deadline) {
  while (true) {
    if (const auto end = error_buffer_.find('\n'); end != std::string::npos) {
      std::string line = error_buffer_.substr(0, end);
      error_buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(errors_.get(), error_buffer_, kReadChunk, deadline)) return std::nullopt;
  }
}

std::optional<std::string> PelmarDevProcess::read_bytes(std::size_t most,
                                                        Clock::time_point deadline) {
  // Bytes left over from earlier reads come first, without waiting for more, so the answer may be
  // shorter than `most`.
  if (buffer_.empty() && !fill(output_.get(), buffer_, most, deadline)) return std::nullopt;
  const std::size_t taken = std::min(most, buffer_.size());
  std::string bytes = buffer_.substr(0, taken);
  buffer_.erase(0, taken);
  return bytes;
}

bool PelmarDevProcess::fill(int fd, std::string& buffer, std::size_t most,
                            Clock::time_point deadline) const {
  while (true) {
    // Worked out again in each round, so an interrupted read does not extend the deadline. Less
    // than a whole millisecond left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) return false;
    std::string chunk(most, '\0');
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // a terminal whose other side has closed: EIO
    chunk.resize(static_cast<std::size_t>(got));
    if ((terminal_ && fd == output_.get()) || (errors_terminal_ && fd == errors_.get())) {
      // This also drops any carriage return the child wrote itself. A chunk of nothing else adds
      // no bytes yet counts as a successful read.
      std::erase(chunk, '\r');
    }
    buffer += chunk;
    return true;
  }
}

nlohmann::json PelmarDevProcess::last_payload() {
  // Stays null when the output ends without an event.
  nlohmann::json last;
  while (auto event = next_event()) last = (*event)["payload"];
  return last;
}

void PelmarDevProcess::signal(int number) { kill(pid_, number); }

std::chrono::duration<double> PelmarDevProcess::thread_cpu_time(std::string_view thread) const {
  long long ticks = 0;
  std::error_code failed;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
    std::string name;
    // Linux keeps at most 15 characters of a thread's name, so a longer `thread` would match
    // nothing.
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != thread) continue;
    // Fields 14 and 15 of its stat, after the name in parentheses. Read through the
    // stream, not its buffer: a thread that ends meanwhile fails the read (ESRCH), which
    // a buffer's iterator throws and the stream turns into an empty line.
    std::string text;
    std::getline(std::ifstream(task.path() / "stat"), text);
    if (text.rfind(')') == std::string::npos) continue;
    // The name may itself hold spaces or parentheses, so the last one marks its end. Skipping it
    // and the space after it leads to field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skipped;
    // Passes over the eleven fields 3 to 13.
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    // Summed, since several threads may share the name.
    ticks += user + system;
  }
  // At 100 ticks a second, 250 ticks are 2.5 seconds.
  return std::chrono::duration<double>(static_cast<double>(ticks) /
                                       static_cast<double>(sysconf(_SC_CLK_TCK)));
}

std::optional<int> PelmarDevProcess::exit_status(Clock::time_point deadline) {
  int status = 0;
  // The remaining time is rounded up, so 0.4 ms becomes 1 ms, and a deadline already past becomes
  // 0 rather than negative.
  const auto exited =
      wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::max(std::chrono::milliseconds(0),
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())),
                 "pelmar-dev to exit");
  if (!exited) {
    kill(pid_, SIGKILL);
    // The killed child must still be reaped, or it would remain as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }
  pid_ = -1;
  if (held_master_.valid()) {
    // Must come before the held master closes, because the hang-up would drop what is still
    // unread. After close_output() there is nothing to read into.
    if (output_.valid()) read_terminal_to_its_end();
    held_master_.reset();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PelmarDevProcess::wait(Clock::time_point deadline) {
  const std::optional<int> status = exit_status(deadline);
  if (!status) ADD_FAILURE() << "pelmar-dev had not exited by its deadline, and was killed";
  return status.value_or(-1);
}

void PelmarDevProcess::read_terminal_to_its_end() {
  // Bytes the child wrote may still be on their way to the slave side, which FIONREAD
  // does not count: the end is a mark written after them, never valid UTF-8.
  constexpr std::string_view kEnd = "\xff\xfe end \xfe\xff";
  // What is left of the mark to write, as a write may take only part of it.
  std::string_view unwritten = kEnd;
  // Its description is the child's, which has exited: a write of it waits for nothing.
  fcntl(held_master_.get(), F_SETFL, fcntl(held_master_.get(), F_GETFL) | O_NONBLOCK);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (!buffer_.ends_with(kEnd)) {
    // Both sides are watched together: a full terminal takes the mark only once its slave side has
    // been read. When the mark is written, the descriptor -1 makes poll() ignore that entry.
    std::array<pollfd, 2> ready{
        pollfd{.fd = output_.get(), .events = POLLIN, .revents = 0},
        pollfd{.fd = unwritten.empty() ? -1 : held_master_.get(), .events = POLLOUT, .revents = 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int polled = left > 0 ? poll(ready.data(), ready.size(), static_cast<int>(left)) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ADD_FAILURE() << "the terminal's end never came";
      return;
    }
    if (ready[1].revents != 0) {
      const ssize_t wrote = write(held_master_.get(), unwritten.data(), unwritten.size());
      if (wrote > 0) unwritten.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (ready[0].revents != 0 && !fill(output_.get(), buffer_, kReadChunk, deadline)) {
      ADD_FAILURE() << "the terminal closed before its end";
      return;
    }
  }
  // Takes the mark off again, so that later reads see only what the child wrote.
  buffer_.resize(buffer_.size() - kEnd.size());
}

}  // namespace pelmar::core::testing
