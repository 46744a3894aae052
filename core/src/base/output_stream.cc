#include "base/output_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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

void OutputStream::push(std::string line, Line kind) {
  if (gone_) return;
  // Once a line was dropped, every later one is too until the output takes a line again,
  // so that the line that counts them stands where they would have.
  if (kind == Line::Diagnostic && (dropped_ > 0 || !has_room(line.size()))) {
    ++dropped_;
    return;
  }
  bytes_ += line.size();
  queued_.push_back({std::move(line), kind == Line::Answer});
}

void OutputStream::push_front(std::deque<std::string> lines) {
  if (gone_) return;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    bytes_ += line->size();
    queued_.push_front({std::move(*line), true});
  }
}

std::size_t OutputStream::unwritten_answers() const {
  const auto unwritten = [&](std::size_t end) { return end > written_; };
  const auto answer = [](const Queued& line) { return line.answer; };
  return static_cast<std::size_t>(
      std::count_if(answer_ends_.begin(), answer_ends_.end(), unwritten) +
      std::count_if(queued_.begin(), queued_.end(), answer));
}

bool OutputStream::stalled(Clock::time_point now) const { return writing() && now >= stalls_at(); }

bool OutputStream::advance(Clock::time_point now) {
  bool ended = false;
  if (writing() && written_ == current_.size()) {
    bytes_ -= current_.size();
    current_.clear();
    written_ = 0;
    ended = true;
    answer_ends_.clear();
    if (dropped_ > 0) {
      std::string lost = lost_lines_line(program_, dropped_);
      dropped_ = 0;
      bytes_ += lost.size();
      queued_.push_back({std::move(lost), false});
    }
  }
  if (!writing() && !queued_.empty()) {
    const auto take = [&] {
      std::string& text = queued_.front().text;
      if (current_.empty()) {
        current_ = std::move(text);  // a long line is not copied
      } else {
        current_ += text;
      }
      if (queued_.front().answer) answer_ends_.push_back(current_.size());
      queued_.pop_front();
    };
    take();
    while (!queued_.empty() && current_.size() + queued_.front().text.size() <= taken_at_once_) {
      take();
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
  answer_ends_.clear();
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
  watch.fd = output_.end_fd();
  const std::optional<Clock::time_point> paused = paused_until(now);
  if (writing() && !paused) room = output_.room();
  return paused;
}

OutputOutcome OutputStream::write_polled(const pollfd& watch, const pollfd& room) {
  OutputOutcome outcome;
  if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // A pipe whose reader has left reports POLLERR, with or without a write; a
    // terminal's other side that has closed, POLLHUP; the writing process's end of its
    // pair, POLLHUP once it is gone.
    outcome.failure = output_.end_failure();
    outcome.left = !outcome.failure;
  } else if (room.fd >= 0 && room.revents != 0) {
    const ssize_t wrote = output_.write_some(rest());
    if (wrote > 0) {
      outcome.took = static_cast<std::size_t>(wrote);
    } else if (wrote == 0) {
      outcome.nothing = !output_.under_way();
    } else if (errno == EPIPE || errno == ECONNRESET || hung_up(output_.fd())) {
      outcome.left = true;
    } else {
      outcome.failure = output_.failure(errno);  // ENOSPC, EIO, EFBIG: nothing more is taken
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
