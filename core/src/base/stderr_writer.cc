/*
 * Queues diagnostic lines in an output stream under one mutex and writes them from a separate
 * thread that polls without holding it. write_line() adds a line and can wake the poll through an
 * eventfd. Each round of run() advances the stream, waits for readiness, writes, and settles the
 * outcome under the lock again. flush() waits on the condition variable that run() signals on
 * progress or loss.
 */
#include "base/stderr_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/small_thread.h"

namespace pelmar::core {
namespace {

// How often flush() looks whether the output has stalled.
constexpr auto kFlushPoll = std::chrono::milliseconds(50);
// The writer's thread, as ps, top and a debugger name it.
constexpr const char* kThreadName = "stderr-lines";
constexpr std::size_t kStackBytes = 256 * 1024;

}  // namespace

StderrWriter::StderrWriter(int fd, std::string_view program)
    : stream_(fd, /*answers=*/false, program), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StderrWriter::~StderrWriter() {
  // Without a started thread there is nothing to flush through or to join.
  if (!thread_) return;
  flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The eventfd keeps its count until read, so a wake sent just before the thread enters poll()
    // still ends that poll.
    wake();
  }
  pthread_join(*thread_, nullptr);
}

Status StderrWriter::start() {
  if (!wake_fd_.valid()) return error_from_io(errno);
  PELMAR_CHECK(stream_.start());
  return start_small_thread<StderrWriter, &StderrWriter::run>(kThreadName, kStackBytes, *this,
                                                              thread_);
}

void StderrWriter::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mu_);
  stream_.push(std::move(text), OutputStream::Line::Diagnostic);
  if (!stream_.writing()) wake();
}

void StderrWriter::flush() {
  std::unique_lock lock(mu_);
  while (!(stream_.drained() || stream_.stalled(OutputStream::Clock::now()))) {
    // A stall comes from time passing, which nobody signals, so the wait is timed and the
    // condition tested again.
    written_.wait_for(lock, kFlushPoll);
  }
}

void StderrWriter::wake() {
  const std::uint64_t one = 1;
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void StderrWriter::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const OutputStream::Clock::time_point now = OutputStream::Clock::now();
    if (stream_.advance(now)) written_.notify_all();
    std::array<pollfd, 3> fds{};
    const auto paused = stream_.poll_entries(now, fds[0], fds[1]);
    fds[2] = {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0};
    // Writers can queue lines while the thread sleeps in poll(); holding mu_ here would make them
    // wait on the output.
    lock.unlock();

    OutputOutcome outcome;
    if (poll(fds.data(), fds.size(), poll_timeout(paused)) > 0) {
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        // Reading resets the counter; otherwise each later poll() would return at once.
        static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      }
      outcome = stream_.write_polled(fds[0], fds[1]);
    }

    lock.lock();
    if (stream_.gone()) continue;
    if (outcome.left || outcome.failure) {
      // Nobody takes the lines any more: they are dropped, now and later.
      stream_.lose();
      // Ends a waiting flush() promptly, without leaving it to its next timed test.
      written_.notify_all();
    } else {
      stream_.settle(outcome, OutputStream::Clock::now());
    }
  }
}

}  // namespace pelmar::core
