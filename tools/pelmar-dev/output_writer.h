#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"
#include "shell/command_answer.h"

namespace pelmar::dev {

// The one writer of serve's output, and the keeper of its end. Other threads hand it
// whole lines; its own thread writes them in the order they came, a line at a time, so
// lines never interleave and a line begun is finished before the next. It alone decides
// when the process ends, by the clock: once the end has begun (begin_end(), or seen here:
// the input's writer hung up, the output's reader left), kLastStop later it answers every
// command still owed "cancelled", right after the line it is writing, gives those lines
// kLastWrites to get out and ends the process, whatever the reader of the output does
// and whatever the other threads are doing. It never waits for anything but the clock
// and the output, and never runs code of the application.
class OutputWriter {
 public:
  using Clock = std::chrono::steady_clock;
  // From the beginning of the end to the last answers.
  static constexpr auto kLastStop = std::chrono::seconds(13);
  // What the last answers get to go out: a reader that reads at all takes a pipe's worth
  // in far less, and the exit bound is the user's.
  static constexpr auto kLastWrites = std::chrono::milliseconds(200);
  // What the lines not yet written may hold before the threads that hand in more wait.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  // Writes to `output_fd`; watches `input_fd` for its writer hanging up.
  OutputWriter(int output_fd, int input_fd);
  // Stops the writer's thread: lines not yet written are dropped (drain() first).
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Starts the writer's thread, on a small stack of its own: it starts where a thread
  // with the default stack might not.
  core::Status start();

  // Makes the calling thread the reader of serve's input: while it waits for room among
  // the queued lines, it runs `waiting` every 100 ms.
  void set_reader(std::function<void()> waiting);

  // Queues one line (no line break). While the queued lines hold kMaxQueuedBytes and more
  // it waits (one line is always let in when none is queued); once the output is gone
  // the line is dropped.
  void post(std::string line);
  // The answer of the request whose id is `id` (its raw JSON text), queued as post() does.
  void post_answer(const std::string& id, const app::CommandAnswer& got);

  // An answer owed to the request `id`: written "cancelled" at the last stop, unless
  // post_owed_answer() with the number this gives queued the real one before.
  std::uint64_t owe_answer(std::string id);
  void post_owed_answer(std::uint64_t owed, const app::CommandAnswer& got);

  // The end begins now, unless it already has.
  void begin_end();
  // When the end began, if it has.
  std::optional<Clock::time_point> end_began() const;
  // Whether nobody reads the output any more: a write failed, or the reader left.
  bool gone() const { return gone_; }

  // Waits until every line queued is out, or the output is gone. Past the last stop this
  // never returns: the writer ends the process.
  void drain();
  // The last stop, now, and then the exit with `code`; never returns.
  [[noreturn]] void exit_now(int code);

 private:
  void run();
  // Queues `line` once there is room; `owed` names the answer it pays, if any.
  void queue_line(std::string line, std::optional<std::uint64_t> owed);
  // Wakes the writer's thread from its poll.
  void wake();
  // Moves every owed answer, "cancelled", to the head of the queue.
  void queue_last_answers();
  // Drops every queued line once nobody reads them, and begins the end.
  void lose_output();

  const int input_fd_;
  // The output, written without ever blocking where it is a pipe (a private description
  // of it opened non-blocking); otherwise the descriptor itself, written only once poll
  // says it has room and no more than it then surely takes.
  core::UniqueFd own_output_;
  int output_fd_;
  core::UniqueFd wake_fd_;
  std::atomic<std::thread::id> reader_{};
  std::function<void()> reader_waiting_;

  mutable std::mutex mu_;
  std::condition_variable written_;            // a line went out, or the output went away
  std::deque<std::string> queued_;             // whole lines with their line breaks
  std::size_t queued_bytes_ = 0;               // of queued_ and the line being written
  bool idle_ = false;                          // the writer's thread sleeps until woken
  std::map<std::uint64_t, std::string> owed_;  // number -> request id
  std::uint64_t next_owed_ = 0;
  std::optional<Clock::time_point> end_began_;
  std::optional<Clock::time_point> last_stop_;  // set by exit_now(), else from end_began_
  int exit_code_ = 0;
  bool stopping_ = false;  // the destructor asks the thread to return
  std::atomic<bool> gone_{false};

  std::optional<pthread_t> thread_;
};

}  // namespace pelmar::dev
