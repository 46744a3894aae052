#include "base/output_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <utility>

namespace pelmar::core {
namespace {

// How long an output that took nothing although poll found room (a terminal with room
// for less than a line break's two bytes) is left before it is tried again: a pause, not
// a spin.
constexpr auto kRetry = std::chrono::milliseconds(10);

std::string lost_lines_line(std::string_view program, std::size_t count) {
  return std::string(program) +
         ": standard error was not read for a while: " + std::to_string(count) +
         (count == 1 ? " line" : " lines") + " lost\n";
}

// Whether `fd` reports that nobody reads it any more.
bool hung_up(int fd) {
  pollfd output{.fd = fd, .events = 0, .revents = 0};
  return poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

OutputStream::OutputStream(int fd, bool answers, std::string_view program)
    : output_(fd), program_(program), taken_at_once_(answers ? kTakenAtOnceBytes : 0) {}

bool OutputStream::has_room(std::size_t size) const {
  return bytes_ == 0 || bytes_ + size <= kMaxQueuedBytes;
}

void OutputStream::push(std::string line, bool droppable) {
  if (gone_) return;
  // Once a line was dropped, every later one is too until the output takes a line again,
  // so that the line that counts them stands where they would have.
  if (droppable && (dropped_ > 0 || !has_room(line.size()))) {
    ++dropped_;
    return;
  }
  bytes_ += line.size();
  queued_.push_back(std::move(line));
}

void OutputStream::push_front(std::deque<std::string> lines) {
  if (gone_) return;
  for (const std::string& line : lines) bytes_ += line.size();
  queued_.insert(queued_.begin(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
}

bool OutputStream::stalled(Clock::time_point now) const { return writing() && now >= stalls_at(); }

bool OutputStream::advance(Clock::time_point now) {
  bool ended = false;
  if (writing() && written_ == current_.size()) {
    bytes_ -= current_.size();
    current_.clear();
    written_ = 0;
    ended = true;
    if (dropped_ > 0) {
      std::string lost = lost_lines_line(program_, dropped_);
      dropped_ = 0;
      bytes_ += lost.size();
      queued_.push_back(std::move(lost));
    }
  }
  if (!writing() && !queued_.empty()) {
    current_ = std::move(queued_.front());
    queued_.pop_front();
    while (!queued_.empty() && current_.size() + queued_.front().size() <= taken_at_once_) {
      current_ += queued_.front();
      queued_.pop_front();
    }
    if (!ended) waiting_since_ = now;
  }
  return ended;
}

void OutputStream::took(std::size_t count, Clock::time_point now) {
  written_ += count;
  waiting_since_ = now;
}

void OutputStream::lose() {
  gone_ = true;
  queued_.clear();
  current_.clear();
  written_ = 0;
  bytes_ = 0;
  dropped_ = 0;
}

std::optional<OutputStream::Clock::time_point> OutputStream::paused_until(Clock::time_point now) {
  if (retry_at_ && now >= *retry_at_) retry_at_.reset();
  return retry_at_;
}

std::optional<OutputStream::Clock::time_point> OutputStream::poll_entries(Clock::time_point now,
                                                                          pollfd& watch,
                                                                          pollfd& room) {
  watch = {.fd = -1, .events = 0, .revents = 0};
  room = {.fd = -1, .events = 0, .revents = 0};
  if (gone_) return std::nullopt;
  watch.fd = output_.fd();
  const std::optional<Clock::time_point> paused = paused_until(now);
  if (writing() && !paused) room = output_.room();
  return paused;
}

OutputOutcome OutputStream::write_polled(const pollfd& watch, const pollfd& room) {
  OutputOutcome outcome;
  if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // A pipe whose reader has left reports POLLERR, with or without a write; a
    // terminal's other side that has closed, POLLHUP.
    outcome.left = true;
  } else if (room.fd >= 0 && room.revents != 0) {
    const ssize_t wrote = output_.write_some(rest());
    if (wrote > 0) {
      outcome.took = static_cast<std::size_t>(wrote);
    } else if (wrote == 0) {
      outcome.nothing = !output_.under_way();
    } else if (errno == EPIPE || errno == ECONNRESET || hung_up(output_.fd())) {
      outcome.left = true;
    } else {
      outcome.error = errno;  // ENOSPC, EIO, EFBIG: nothing more is taken
    }
  }
  return outcome;
}

void OutputStream::settle(const OutputOutcome& outcome, Clock::time_point now) {
  if (outcome.took > 0) {
    took(outcome.took, now);
  } else if (outcome.nothing) {
    retry_at(now + kRetry);
  }
}

int poll_timeout(std::optional<OutputStream::Clock::time_point> until) {
  if (!until) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - OutputStream::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace pelmar::core
