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
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/stderr_line.h"
#include "base/unique_fd.h"
#include "non_blocking_output.h"
#include "shell/command_answer.h"

namespace pelmar::dev {

// The one writer of serve's output and of its own standard error lines, and the keeper of
// its end. Other threads hand it whole lines; its own thread writes them in the order
// they came, a line at a time, so lines never interleave (not even where both outputs
// are one pipe or one file) and a line begun is finished before the next. No write of it
// ever waits for a reader (non_blocking_output.h). It alone decides when the process
// ends, by the clock: once the end has begun (begin_end(), request_exit(), or seen here:
// the input's writer hung up, the output's reader left), kLastStop later it answers every
// command still owed "cancelled", right after the line it is writing, goes on writing
// what waits while the reader takes it, and ends the process once all is out, once the
// reader has taken nothing for kStall, or kLastWrites after the last stop, whatever the
// reader of the output does and whatever the other threads are doing. It never waits for
// anything but the clock and the outputs, and never runs code of the application.
class OutputWriter final : public core::StderrLines {
 public:
  using Clock = std::chrono::steady_clock;
  // From the beginning of the end to the last answers.
  static constexpr auto kLastStop = std::chrono::seconds(13);
  // The most the lines still waiting at the last stop get, within the exit bound of
  // about 15 s that serve promises...
  static constexpr auto kLastWrites = std::chrono::milliseconds(1500);
  // ...and how long a reader may take nothing meanwhile before they are given up.
  static constexpr auto kStall = std::chrono::milliseconds(500);
  // What the lines not yet written may hold before the threads that hand in more wait.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  // Writes to `output_fd` and `error_fd`; watches `input_fd` for its writer hanging up.
  OutputWriter(int output_fd, int error_fd, int input_fd);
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

  // Queues one line of the output (no line break). While the queued lines hold
  // kMaxQueuedBytes and more it waits (one line is always let in when none is queued);
  // once the output is gone the line is dropped.
  void post(std::string line);
  // The answer of the request whose id is `id` (its raw JSON text), queued as post() does.
  void post_answer(const std::string& id, const app::CommandAnswer& got);
  // One line of standard error, queued as post() does, among the lines of the output.
  void write_line(std::string_view line) override;

  // An answer owed to the request `id`: written "cancelled" at the last stop, unless
  // post_owed_answer() with the number this gives queued the real one before.
  std::uint64_t owe_answer(std::string id);
  void post_owed_answer(std::uint64_t owed, const app::CommandAnswer& got);

  // The end begins now, unless it already has.
  void begin_end();
  // The end begins now, unless it already has, and the process ends with `code`.
  void request_exit(int code);
  // When the end began, if it has.
  std::optional<Clock::time_point> end_began() const;
  // Whether nobody reads the output any more: a write failed, or the reader left.
  bool gone() const { return out_gone_; }
  // Whether the process was asked to end (request_exit()), and its status.
  bool exit_requested() const { return exit_requested_; }
  int exit_code() const;

  // Waits until every line queued is out, or dropped with its output. Past the last stop
  // this may never return: the writer ends the process.
  void drain();

 private:
  enum class Stream { Out, Err };
  struct Line {
    std::string text;  // with its line break
    Stream to = Stream::Out;
  };

  void run();
  // Queues `line` once there is room; `owed` names the answer it pays, if any.
  void queue_line(Line line, std::optional<std::uint64_t> owed);
  bool is_gone(Stream stream) const;
  // Wakes the writer's thread from its poll.
  void wake();
  // Moves every owed answer, "cancelled", to the head of the queue.
  void queue_last_answers();
  // Drops every queued line of `stream` once nobody takes them; standard output gone
  // begins the end.
  void lose(Stream stream);

  const int input_fd_;
  const NonBlockingOutput out_;
  const NonBlockingOutput err_;
  core::UniqueFd wake_fd_;
  std::atomic<std::thread::id> reader_{};
  std::function<void()> reader_waiting_;

  mutable std::mutex mu_;
  std::condition_variable written_;            // a line went out, or was dropped
  std::deque<Line> queued_;                    // whole lines with their line breaks
  std::size_t queued_bytes_ = 0;               // of queued_ and the line being written
  bool idle_ = false;                          // the writer's thread sleeps until woken
  std::map<std::uint64_t, std::string> owed_;  // number -> request id
  std::uint64_t next_owed_ = 0;
  std::optional<Clock::time_point> end_began_;
  int exit_code_ = 0;
  bool stopping_ = false;  // the destructor asks the thread to return
  std::atomic<bool> out_gone_{false};
  bool err_gone_ = false;
  std::atomic<bool> exit_requested_{false};

  std::optional<pthread_t> thread_;
};

}  // namespace pelmar::dev
