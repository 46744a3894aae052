#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/non_blocking_output.h"
#include "base/result.h"

namespace pelmar::core {

// What became of an output in one round of its writer's thread.
struct OutputOutcome {
  std::size_t took = 0;
  bool nothing = false;  // it took nothing although it had room
  bool left = false;     // its reader left
  std::optional<std::string> failure;  // it failed, in words
};

// One object that the program writes its own lines to (its standard output; its
// standard error where that is an object of its own) as its one writer keeps it: the
// whole lines not yet written, in the order they came, up to a budget of its own, and
// the line being written. Other threads queue lines under the writer's lock; the
// writer's thread alone takes them up, under the same lock, and writes them, a round at
// a time: poll_entries(), a poll, write_polled(), then settle() unless the output left
// or failed.
class OutputStream {
 public:
  using Clock = std::chrono::steady_clock;
  // What the lines not yet written may hold.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  // How long an output with lines to write may take nothing before it counts as stalled.
  static constexpr auto kStall = std::chrono::milliseconds(500);
  // What the writer's thread takes up at once of standard output: whole lines, as many
  // as fit. Each take is a round of the writer's thread (and, through an output's own
  // thread or process, a turn of both), which a busy or instrumented machine gives slowly:
  // a line per round left thousands of short answers to the exit bound. Small enough that
  // a blocking write of it, on an output's own thread, ends well within kStall for a
  // reader of a few KiB a second.
  static constexpr std::size_t kTakenAtOnceBytes = 4096;

  // What a line queued is.
  enum class Line {
    Answer,
    Event,
    // A line of standard error: nobody may read it, and it must never hold an answer or a
    // child that writes it, so it is dropped and counted instead unless it has room, and
    // once the output takes a line again one more says how many were lost.
    Diagnostic,
  };

  // Standard output takes up kTakenAtOnceBytes at once (`answers`); a standard error of
  // its own a line at a time: no answer waits on it, and the lines it drops and counts
  // stay the whole lines that its reader would have held. `program` names the line that
  // counts them.
  OutputStream(int fd, bool answers, std::string_view program);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  Status start() { return output_.start(); }
  NonBlockingOutput& output() { return output_; }

  // Under the writer's lock.
  bool gone() const { return gone_; }
  // Whether every line queued is out, or dropped.
  bool drained() const { return bytes_ == 0; }
  // Whether a line of `size` bytes fits the budget now: one always does when none is
  // queued.
  bool has_room(std::size_t size) const;
  // Queues a whole line with its line break, unless the output is gone.
  void push(std::string line, Line kind);
  // Queues the answers `lines` ahead of every other, right after the line (or lines) being
  // written.
  void push_front(std::deque<std::string> lines);
  // The answers not written yet, in full: those queued, and those not ended of the lines
  // being written.
  std::size_t unwritten_answers() const;
  // Whether the writer's thread is at a line of it (or at lines, kTakenAtOnceBytes).
  bool writing() const { return !current_.empty(); }
  // Whether it has a line to write and has taken nothing for kStall.
  bool stalled(Clock::time_point now) const;
  // When it counts as stalled unless it takes a byte first.
  Clock::time_point stalls_at() const { return waiting_since_ + kStall; }
  // Gives its reader kStall from `now` again.
  void restart_stall_clock(Clock::time_point now) { waiting_since_ = now; }

  // The writer's thread, under the writer's lock.
  // Ends the line written in full and takes up the next; answers whether one ended.
  bool advance(Clock::time_point now);
  // The output took `count` bytes of the line.
  void took(std::size_t count, Clock::time_point now);
  // Nobody takes its lines any more: they are dropped, and so is every later one.
  void lose();
  // The output took nothing although it had room: it is tried again at `when`.
  void retry_at(Clock::time_point when) { retry_at_ = when; }
  // When it is tried again, if it is paused; false once that time has come.
  std::optional<Clock::time_point> paused_until(Clock::time_point now);

  // One round of the writer's thread. Before its poll, under the lock: `watch` asks
  // for the output's end (its reader leaving or its writing process gone; also while
  // nothing is written, and no more once it has gone), `room` whether there is room for
  // the line being written, unless it is paused;
  // answers when a pause ends, if it is paused.
  std::optional<Clock::time_point> poll_entries(Clock::time_point now, pollfd& watch, pollfd& room);
  // After the poll, without the lock: writes what the output takes now if `room` found
  // room; what became of it.
  OutputOutcome write_polled(const pollfd& watch, const pollfd& room);
  // Then, under the lock, unless the reader left or the output failed (lose() is the
  // writer's then): counts what it took, or pauses it after it took nothing.
  void settle(const OutputOutcome& outcome, Clock::time_point now);

  // The writer's thread, with or without the lock: what is left of the line being written.
  std::string_view rest() const { return std::string_view(current_).substr(written_); }

 private:
  struct Queued {
    std::string text;
    bool answer = false;
  };

  NonBlockingOutput output_;
  const std::string program_;
  const std::size_t taken_at_once_;  // what lines taken up with the first may come to
  std::deque<Queued> queued_;
  std::string current_;                   // being written, with its line break (or breaks)
  std::vector<std::size_t> answer_ends_;  // where each answer of current_ ends
  std::size_t written_ = 0;
  std::size_t bytes_ = 0;  // of queued_ and current_
  std::size_t dropped_ = 0;
  bool gone_ = false;
  Clock::time_point waiting_since_;  // of the last byte taken, or of the line taken up
  std::optional<Clock::time_point> retry_at_;
};

// Milliseconds from now to `until` for poll (-1: none), rounded up so that a wake-up is
// never early.
int poll_timeout(std::optional<OutputStream::Clock::time_point> until);

}  // namespace pelmar::core
