#include "base/output_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/error.h"

namespace pelmar::core {
namespace {

// The most one write is handed at a time: one message of the socket pair.
constexpr std::size_t kMessageBytes = 64 * 1024;

// What one write came to, sent back for each piece.
struct WriteReport {
  ssize_t wrote = 0;
  int error = 0;
};

// Closes every descriptor of the calling process but `a` and `b`.
void close_all_but(int a, int b) {
  const unsigned int low = static_cast<unsigned int>(std::min(a, b));
  const unsigned int high = static_cast<unsigned int>(std::max(a, b));
  if (low > 0) syscall(SYS_close_range, 0U, low - 1, 0U);
  if (high > low + 1) syscall(SYS_close_range, low + 1, high - 1, 0U);
  syscall(SYS_close_range, high + 1, ~0U, 0U);
}

// The child: writes each piece that comes on `channel` to `fd` and reports what the write
// came to, until the program ends. Async-signal-safe only: it was forked from threads.
[[noreturn]] void write_pieces(int fd, int channel, char* buffer, pid_t parent) {
  // Killed with the program, even in a write that waits: what was not written then is
  // dropped.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // It holds no other output of the program's open, nor its input: their readers and
  // writers see the program's end as it comes.
  close_all_but(fd, channel);
  for (;;) {
    const ssize_t got = recv(channel, buffer, kMessageBytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    WriteReport report;
    do {
      report.wrote = write(fd, buffer, static_cast<std::size_t>(got));
    } while (report.wrote < 0 && errno == EINTR);
    report.error = report.wrote < 0 ? errno : 0;
    if (send(channel, &report, sizeof report, MSG_NOSIGNAL) != sizeof report) _exit(0);
  }
}

}  // namespace

OutputProcess::~OutputProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, WNOHANG);
}

Status OutputProcess::start() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return error_from_io(errno);
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Made before the fork: the child allocates nothing.
  std::vector<char> buffer(kMessageBytes);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return error_from_io(errno);
  if (pid == 0) write_pieces(fd_, theirs.get(), buffer.data(), parent);
  pid_ = pid;
  channel_ = std::move(ours);
  return ok_status();
}

pollfd OutputProcess::room() const {
  // A report comes once a write has ended; with none under way, the child has taken every
  // piece, so the pair has room.
  const short events = writing_ ? POLLIN : POLLOUT;
  return {.fd = channel_.get(), .events = events, .revents = 0};
}

ssize_t OutputProcess::write_some(std::string_view bytes) {
  std::size_t took = 0;
  if (writing_) {
    WriteReport report;
    const ssize_t got = recv(channel_.get(), &report, sizeof report, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    writing_ = false;
    if (got != sizeof report) {
      errno = EIO;  // the process is gone: nothing more is written
      return -1;
    }
    if (report.wrote < 0) {
      errno = report.error;
      return -1;
    }
    took = static_cast<std::size_t>(report.wrote);
  }
  if (bytes.size() > took) {
    const std::string_view piece = bytes.substr(took, kMessageBytes);
    if (send(channel_.get(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      writing_ = true;
    } else if (errno != EAGAIN) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<ssize_t>(took);
}

}  // namespace pelmar::core
