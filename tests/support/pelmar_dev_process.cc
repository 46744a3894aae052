#include "support/pelmar_dev_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "support/wait_until.h"

extern char** environ;

namespace pelmar::core::testing {
namespace {

// What one read of the output takes at most.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

PelmarDevProcess::PelmarDevProcess(std::vector<std::string> args, bool with_input) {
  args.insert(args.begin(), PELMAR_DEV_BIN);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  output_.reset(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  UniqueFd read_end;
  if (with_input) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    input_.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_action;
  sigemptyset(&default_action);
  sigaddset(&default_action, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_action);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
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
    EXPECT_EQ(line->value("event", ""), "pelmar://progress") << line->dump();
  }
  return line;
}

void PelmarDevProcess::write_line(const std::string& line) {
  const std::string whole = line + "\n";
  EXPECT_EQ(write(input_.get(), whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
}

void PelmarDevProcess::close_input() { input_.reset(); }

void PelmarDevProcess::close_output() { output_.reset(); }

bool PelmarDevProcess::output_full() const {
  const int size = fcntl(output_.get(), F_GETPIPE_SZ);
  int held = 0;
  return size > 0 && ioctl(output_.get(), FIONREAD, &held) == 0 && held >= size;
}

std::optional<nlohmann::json> PelmarDevProcess::next_line(Clock::time_point deadline) {
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
      return parsed;
    }
    if (!fill(kReadChunk, deadline)) return std::nullopt;
  }
}

std::optional<std::string> PelmarDevProcess::read_bytes(std::size_t most,
                                                        Clock::time_point deadline) {
  if (buffer_.empty() && !fill(most, deadline)) return std::nullopt;
  const std::size_t taken = std::min(most, buffer_.size());
  std::string bytes = buffer_.substr(0, taken);
  buffer_.erase(0, taken);
  return bytes;
}

bool PelmarDevProcess::fill(std::size_t most, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) return false;
    std::string chunk(most, '\0');
    const ssize_t got = read(output_.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, 0, static_cast<std::size_t>(got));
    return true;
  }
}

nlohmann::json PelmarDevProcess::last_payload() {
  nlohmann::json last;
  while (auto event = next_event()) last = (*event)["payload"];
  return last;
}

void PelmarDevProcess::signal(int number) { kill(pid_, number); }

int PelmarDevProcess::wait(Clock::time_point deadline) {
  int status = 0;
  const auto exited =
      wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::max(std::chrono::milliseconds(0),
                          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())),
                 "pelmar-dev to exit");
  if (!exited) {
    ADD_FAILURE() << exited.message();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pelmar::core::testing
