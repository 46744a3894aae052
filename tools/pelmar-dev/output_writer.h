#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/output_stream.h"
#include "base/result.h"
#include "base/stderr_line.h"
#include "base/unique_fd.h"
#include "shell/command_answer.h"

namespace pelmar::dev {

// The one writer of serve's output and of its own standard error lines, and the keeper of
// its end. Other threads hand it whole lines; its own thread writes them, a few KiB at a
// time and a line begun finished before the next, in the order they came to each object
// written to (output_stream.h): standard output, and standard error where it is an object
// of its own, each with its own budget. Where both are one object (2>&1, or one file)
// their lines share one order and never interleave. No write of it ever waits for a
// reader (non_blocking_output.h), and standard error never holds an answer: its lines
// are dropped, and counted, while the budget of the object they go to is spent. It alone decides
// when the process ends, by the clock: once the end has begun (begin_end(), request_exit(), or seen
// here: the input's writer hung up, the output's reader left or the output failed), kLastStop later
// it answers every command still owed "cancelled", right after the line it is writing, goes on
// writing what waits while the readers take it, and ends the process once all is out, once the
// readers have taken nothing for OutputStream::kStall, or kLastWrites after the last stop, whatever
// the readers do and whatever the other threads are doing, ending with it the dialogs that commands
// still wait for (app::end_waited_programs). A reader that takes nothing chose to; a file that
// takes nothing failed: answers left in it end the process with status 1, and a line says how
// many. It never waits for anything but the clock and the outputs, and never runs code of the
// application.
class OutputWriter final : public core::StderrLines {
 public:
  using Clock = std::chrono::steady_clock;
  // From the beginning of the end to the last answers.
  static constexpr auto kLastStop = std::chrono::seconds(13);
  // The most the lines still waiting at the last stop get, within the exit bound of
  // about 15 s that serve promises.
  static constexpr auto kLastWrites = std::chrono::milliseconds(1500);

  // Writes to `output_fd` and `error_fd`; watches `input_fd` for its writer hanging up.
  OutputWriter(int output_fd, int error_fd, int input_fd);
  // Stops the writer's thread: lines not yet written are dropped (drain() first).
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Starts the writer's thread (and an output's own, if one needs it).
  core::Status start();

  // Makes the calling thread the reader of serve's input: while it waits for room among
  // the queued lines, it runs `waiting` every 100 ms.
  void set_reader(std::function<void()> waiting);

  // Queues one event line of the output (no line break). While its budget is spent it
  // waits (OutputStream::has_room()), until the end begins: a task's events then go out
  // beyond the budget, so that no task waits on a reader to take its closing steps (every
  // task is cancelled then, and says little more). Once the output is gone the line is
  // dropped.
  void post(std::string line);
  // The answer of the request whose id is `id` (its raw JSON text), queued as post() does,
  // but waiting for room after the end has begun too, until the last stop.
  void post_answer(const std::string& id, const app::CommandAnswer& got);
  // One line of standard error (serve's own, or a child's): queued unless the budget of the
  // object it goes to is spent, never waiting, so that neither an answer nor a child that
  // writes it waits for a reader of standard error; where standard error is the output's
  // own object, in the output's one order.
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
  // Whether nobody reads the output any more: the reader left, or a write failed (and
  // the process ends with status 1).
  bool gone() const { return out_gone_; }
  // Whether the process was asked to end (request_exit()), and its status.
  bool exit_requested() const { return exit_requested_; }
  int exit_code() const;

  // Waits until every line queued is out, or dropped with its output; those of a standard
  // error of its own only while it takes them (until it stalls). Past the last stop this
  // may never return: the writer ends the process.
  void drain();

 private:
  enum class To { Out, Err };

  void run();
  core::OutputStream& stream(To to) { return to == To::Err && err_ ? *err_ : out_; }
  // Queues `line` once there is room, or, an `event`, once the end has begun; `owed` names
  // the answer it pays, if any.
  void queue_line(To to, std::string line, std::optional<std::uint64_t> owed, bool event);
  // Under the lock: the end begins now, unless it already has, and the events waiting for
  // room stop waiting.
  void mark_end_began();
  // Wakes the writer's thread from its poll.
  void wake();
  // Moves every owed answer, "cancelled", to the head of the output's queue.
  void queue_last_answers();
  // Nobody takes the lines of `stream` any more: they are dropped. Standard output gone
  // begins the end; failed (`failure`, in words, not a reader that left) it ends it with
  // status 1.
  void lose(core::OutputStream& stream, const std::optional<std::string>& failure);
  // Standard output has taken nothing for OutputStream::kStall after the last stop: where
  // that is a failure of its own, not its reader's choice, answers left unwritten end the
  // process with status 1, and one line says how many. Once only.
  void say_unwritten_answers();

  const int input_fd_;
  core::OutputStream out_;
  std::optional<core::OutputStream> err_;  // standard error, when it is an object of its own
  core::UniqueFd wake_fd_;
  std::atomic<std::thread::id> reader_{};
  std::function<void()> reader_waiting_;

  mutable std::mutex mu_;
  std::condition_variable written_;            // a line went out, or was dropped
  std::map<std::uint64_t, std::string> owed_;  // number -> request id
  std::uint64_t next_owed_ = 0;
  std::optional<Clock::time_point> end_began_;
  int exit_code_ = 0;
  bool stopping_ = false;  // the destructor asks the thread to return
  bool unwritten_said_ = false;
  std::atomic<bool> out_gone_{false};
  std::atomic<bool> exit_requested_{false};

  std::optional<pthread_t> thread_;
};

}  // namespace pelmar::dev
