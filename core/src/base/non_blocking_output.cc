#include "base/non_blocking_output.h"

#include <fcntl.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelmar::core {
namespace {

// A pseudo-terminal's slave side: opening it again reaches the same terminal. (Its
// master side comes from /dev/ptmx, whose open makes a new one; /dev/tty and
// /dev/console stand for whichever terminal the opener has.)
bool is_terminal_slave(const struct stat& status) {
  const unsigned int major_number = major(status.st_rdev);
  return S_ISCHR(status.st_mode) && major_number >= UNIX98_PTY_SLAVE_MAJOR &&
         major_number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// The number of the pseudo-terminal whose master side `fd` is, if it is one.
std::optional<unsigned int> terminal_master_number(int fd) {
  unsigned int number = 0;
  if (ioctl(fd, TIOCGPTN, &number) != 0) return std::nullopt;
  return number;
}

// What names the object that a descriptor reaches, whichever name opened it.
struct ObjectName {
  enum class Kind { Node, TerminalMaster, Terminal } kind = Kind::Node;
  dev_t device = 0;  // the node's, or a terminal's own as TIOCGDEV gives it
  ino_t node = 0;
  unsigned int terminal = 0;  // a master side's number
  bool operator==(const ObjectName&) const = default;
};

std::optional<ObjectName> object_name(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::nullopt;
  ObjectName name{.device = status.st_dev, .node = status.st_ino};
  if (!S_ISCHR(status.st_mode)) return name;
  // Every master side is the one node /dev/ptmx (or a devpts instance's ptmx): its number
  // tells the terminals apart. (It answers TIOCGDEV with its slave side's device.)
  if (const std::optional<unsigned int> number = terminal_master_number(fd)) {
    name.kind = ObjectName::Kind::TerminalMaster;
    name.terminal = *number;
    return name;
  }
  // /dev/tty and /dev/console are nodes of their own that reach another terminal: the
  // kernel names the terminal the description reaches.
  unsigned int device = 0;
  if (ioctl(fd, TIOCGDEV, &device) == 0) {
    return ObjectName{.kind = ObjectName::Kind::Terminal, .device = device};
  }
  return name;
}

// A description of its own, opened non-blocking, of the object `fd` is; none unless it
// is that very object.
UniqueFd open_own_description(int fd, const struct stat& status) {
  // Never the controlling terminal of a process that has none.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!own.valid() || fstat(own.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
      opened.st_ino != status.st_ino || opened.st_rdev != status.st_rdev) {
    return {};
  }
  return own;
}

// What a write that may not wait came to: one that would have to wait, or that a signal
// came before, took nothing now; the output is no less there.
ssize_t taken_now(ssize_t wrote) {
  if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return wrote;
}

}  // namespace

NonBlockingOutput::NonBlockingOutput(int fd) : fd_(fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    way_ = Way::Process;
  } else if (S_ISCHR(status.st_mode) && major(status.st_rdev) == MEM_MAJOR) {
    way_ = Way::Direct;
  } else if (S_ISSOCK(status.st_mode)) {
    way_ = Way::Send;
  } else if (S_ISFIFO(status.st_mode) || is_terminal_slave(status)) {
    own_ = open_own_description(fd, status);
    if (own_.valid()) {
      fd_ = own_.get();
      way_ = Way::OwnDescription;
    }
  }
  if (way_ == Way::Thread) thread_ = std::make_unique<OutputThread>(fd);
  if (way_ == Way::Process) process_ = std::make_unique<OutputProcess>(fd);
}

Status NonBlockingOutput::start() {
  if (thread_) return thread_->start();
  if (process_) return process_->start();
  return ok_status();
}

pollfd NonBlockingOutput::room() const {
  if (thread_) return {.fd = thread_->ready_fd(), .events = POLLIN, .revents = 0};
  if (process_) return process_->room();
  return {.fd = fd_, .events = POLLOUT, .revents = 0};
}

std::optional<std::string> NonBlockingOutput::end_failure() {
  if (process_) return process_->loss();
  return std::nullopt;
}

std::string NonBlockingOutput::failure(int error) {
  if (process_ && error == ECHILD) return process_->loss();
  return os_error_text(error);
}

ssize_t NonBlockingOutput::write_some(std::string_view bytes) {
  switch (way_) {
    case Way::Send:
      return taken_now(send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
    case Way::Thread:
      return thread_->write_some(bytes);
    case Way::Process:
      return process_->write_some(bytes);
    case Way::OwnDescription:
    case Way::Direct:
      break;
  }
  return write_now(fd_, bytes);
}

ssize_t write_now(int fd, std::string_view bytes) {
  return taken_now(write(fd, bytes.data(), bytes.size()));
}

bool same_output(int a, int b) {
  const std::optional<ObjectName> first = object_name(a);
  const std::optional<ObjectName> second = object_name(b);
  return first && second && *first == *second;
}

}  // namespace pelmar::core
