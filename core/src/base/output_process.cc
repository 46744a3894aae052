#include "base/output_process.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::core {
namespace {

// The most one message of the socket pair carries: a hand-over longer than that comes in
// several, which the process gathers before it writes.
constexpr std::size_t kMessageBytes = 64 * 1024;

// What one write came to, sent back for each hand-over.
struct WriteReport {
  ssize_t wrote = 0;
  int error = 0;
};

// Where the program's arguments lie in its memory, which /proc/<pid>/cmdline shows (and
// ps and pidof read): argv[0] and the strings after it. None when it cannot be told.
struct ArgumentArea {
  char* start = nullptr;
  std::size_t size = 0;
};

ArgumentArea argument_area() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string shown{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // glibc keeps argv[0] itself as program_invocation_name.
  const std::size_t first = strlen(program_invocation_name) + 1;
  if (shown.size() < first || shown.compare(0, first, program_invocation_name, first) != 0) {
    return {};
  }
  return {program_invocation_name, shown.size()};
}

// Closes every descriptor of the calling process but `a` and `b`.
void close_all_but(int a, int b) {
  const unsigned int low = static_cast<unsigned int>(std::min(a, b));
  const unsigned int high = static_cast<unsigned int>(std::max(a, b));
  if (low > 0) syscall(SYS_close_range, 0U, low - 1, 0U);
  if (high > low + 1) syscall(SYS_close_range, low + 1, high - 1, 0U);
  syscall(SYS_close_range, high + 1, ~0U, 0U);
}

// Takes `title` as its name (the kernel keeps 15 bytes of it) and its command line, so
// that neither ps nor pidof takes it for the program. The title ends at its NUL, and the
// area's last byte is left non-NUL, which tells the kernel to show the arguments up to
// the first NUL only.
void name_itself(const char* title, ArgumentArea area) {
  prctl(PR_SET_NAME, title);
  if (area.size == 0) return;
  const std::size_t kept = std::min(strlen(title), area.size - 1);
  memcpy(area.start, title, kept);
  area.start[kept] = '\0';
  memset(area.start + kept + 1, ' ', area.size - kept - 1);
}

// One whole message into `into`, which holds `size` bytes; false once the program has gone.
bool receive(int channel, void* into, std::size_t size, ssize_t& got) {
  do {
    got = recv(channel, into, size, 0);
  } while (got < 0 && errno == EINTR);
  return got > 0;
}

// The child: gathers each hand-over that comes on `channel`, writes it to `fd` in one
// write and reports what the write came to, until the program ends. Async-signal-safe only (it
// was forked from threads): a hand-over longer than `buffer` gets memory of its own
// straight from the kernel.
[[noreturn]] void write_hand_overs(int fd, int channel, char* buffer, pid_t parent,
                                   const char* title, ArgumentArea area) {
  // Killed with the program, even in a write that waits: what was not written then is
  // dropped.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  // It holds no other output of the program's open, nor its input: their readers and
  // writers see the program's end as it comes.
  close_all_but(fd, channel);
  name_itself(title, area);
  for (;;) {
    std::uint64_t size = 0;
    ssize_t got = 0;
    if (!receive(channel, &size, sizeof size, got) || got != sizeof size) _exit(0);
    char* bytes = buffer;
    if (size > kMessageBytes) {
      void* mapped =
          mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      bytes = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
    }
    // Without memory for it, the hand-over is taken all the same, and dropped.
    for (std::uint64_t gathered = 0; gathered < size; gathered += static_cast<std::size_t>(got)) {
      char* into = bytes != nullptr ? bytes + gathered : buffer;
      if (!receive(channel, into, bytes != nullptr ? size - gathered : kMessageBytes, got)) {
        _exit(0);
      }
    }
    WriteReport report{.wrote = -1, .error = ENOMEM};
    if (bytes != nullptr) {
      do {
        report.wrote = write(fd, bytes, size);
      } while (report.wrote < 0 && errno == EINTR);
      report.error = report.wrote < 0 ? errno : 0;
    }
    if (bytes != nullptr && bytes != buffer) munmap(bytes, size);
    if (send(channel, &report, sizeof report, MSG_NOSIGNAL) != sizeof report) _exit(0);
  }
}

// How the reaped process ended, as `status` tells.
std::string ending(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return name != nullptr ? "was killed by SIG" + std::string(name)
                           : "was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "ended with status " + std::to_string(WEXITSTATUS(status));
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
  const ArgumentArea area = argument_area();
  const std::string title = std::string(program_invocation_short_name) + ": output";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return error_from_io(errno);
  if (pid == 0) write_hand_overs(fd_, theirs.get(), buffer.data(), parent, title.c_str(), area);
  pid_ = pid;
  channel_ = std::move(ours);
  return ok_status();
}

pollfd OutputProcess::room() const {
  // A report comes once a write has ended; with nothing handed over, the process has
  // taken every message, so the pair has room.
  const bool report_due = handing_ && sent_ == *handing_;
  return {.fd = channel_.get(),
          .events = static_cast<short>(report_due ? POLLIN : POLLOUT),
          .revents = 0};
}

ssize_t OutputProcess::write_some(std::string_view bytes) {
  std::size_t took = 0;
  if (handing_ && sent_ < *handing_) {
    if (!hand_over(bytes)) return -1;
    return 0;
  }
  if (handing_) {
    WriteReport report;
    const ssize_t got = recv(channel_.get(), &report, sizeof report, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    handing_.reset();
    if (got != sizeof report) {
      errno = ECHILD;
      return -1;
    }
    if (report.wrote < 0) {
      errno = report.error;
      return -1;
    }
    took = static_cast<std::size_t>(report.wrote);
  }
  if (bytes.size() > took) {
    const std::string_view rest = bytes.substr(took);
    const std::uint64_t size = rest.size();
    if (send(channel_.get(), &size, sizeof size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      handing_ = rest.size();
      sent_ = 0;
      if (!hand_over(rest)) return -1;
    } else if (errno != EAGAIN) {
      errno = ECHILD;
      return -1;
    }
  }
  return static_cast<ssize_t>(took);
}

bool OutputProcess::hand_over(std::string_view bytes) {
  while (sent_ < *handing_) {
    const std::string_view piece = bytes.substr(sent_, kMessageBytes);
    if (send(channel_.get(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno == EAGAIN) return true;
      handing_.reset();
      errno = ECHILD;
      return false;
    }
    sent_ += piece.size();
  }
  return true;
}

std::string OutputProcess::loss() {
  if (!loss_) {
    // Its end of the pair closes only as it exits: the wait is short.
    int status = 0;
    loss_ = waitpid(pid_, &status, 0) == pid_
                ? "its writing process (pid " + std::to_string(pid_) + ") " + ending(status)
                : "its writing process (pid " + std::to_string(pid_) + ") is gone";
    pid_ = -1;
  }
  return *loss_;
}

}  // namespace pelmar::core
