#include "base/output_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/non_blocking_output.h"
#include "base/small_thread.h"

namespace pelmar::core {
namespace {

// Interrupts a write that waits, at the end: ignored unless a handler is set, and never
// sent otherwise (the program uses no out-of-band data), so nothing else sees it.
constexpr int kInterrupt = SIGURG;
// How often the end sends it again: it may come just before the write begins.
constexpr auto kInterruptEvery = std::chrono::milliseconds(10);
// The most one write is handed at a time.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr const char* kWriterThreadName = "output-w";
constexpr std::size_t kStackBytes = 256 * 1024;

void signal_ready(int fd) {
  const std::uint64_t one = 1;
  static_cast<void>(write(fd, &one, sizeof one));
}

}  // namespace

OutputThread::OutputThread(int fd) : fd_(fd), ready_(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OutputThread::~OutputThread() {
  if (!thread_) return;
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  while (!returned_) {
    // Without SA_RESTART: the write (or the wait for room) returns EINTR.
    pthread_kill(*thread_, kInterrupt);
    changed_.wait_for(lock, kInterruptEvery);
  }
  lock.unlock();
  pthread_join(*thread_, nullptr);
}

Status OutputThread::start() {
  if (!ready_.valid()) return error_from_io(errno);
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  sigaction(kInterrupt, &interrupt, nullptr);
  return start_small_thread<OutputThread, &OutputThread::run>(kWriterThreadName, kStackBytes, *this,
                                                              thread_);
}

ssize_t OutputThread::write_some(std::string_view bytes) {
  std::lock_guard lock(mu_);
  left_under_way_ = true;
  if (writing_) return 0;
  ssize_t took = 0;
  if (wrote_) {
    took = *wrote_;
    wrote_.reset();
    if (took < 0) {
      left_under_way_ = false;
      errno = error_;
      return -1;
    }
  }
  left_under_way_ = bytes.size() > static_cast<std::size_t>(took);
  if (left_under_way_) {
    std::uint64_t count = 0;
    static_cast<void>(read(ready_.get(), &count, sizeof count));
    piece_.emplace(bytes.substr(static_cast<std::size_t>(took), kPieceBytes));
    writing_ = true;
    changed_.notify_all();
  }
  return took;
}

void OutputThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || piece_; });
    if (stopping_) break;
    const std::string piece = std::move(*piece_);
    piece_.reset();
    lock.unlock();
    const ssize_t wrote = write_waiting(piece);
    const int error = errno;
    lock.lock();
    wrote_ = wrote;
    error_ = error;
    writing_ = false;
    signal_ready(ready_.get());
  }
  returned_ = true;
  changed_.notify_all();
}

ssize_t OutputThread::write_waiting(std::string_view piece) const {
  for (;;) {
    const ssize_t wrote = write_now(fd_, piece);
    if (wrote != 0 || stopping_) return wrote;
    // Another holder of the description made it non-blocking, or a signal came: the wait
    // for room is this thread's.
    pollfd room{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (poll(&room, 1, -1) > 0 && (room.revents & (POLLHUP | POLLERR)) != 0) {
      errno = EPIPE;  // nobody reads
      return -1;
    }
  }
}

}  // namespace pelmar::core
