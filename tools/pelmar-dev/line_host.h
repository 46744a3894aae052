#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/task.h"
#include "shell/command_answer.h"
#include "shell/shell_host.h"

namespace pelmar::dev {

// `pelmar-dev serve`'s host for the shell: events and answers become lines of standard
// output (one writer at a time, so lines never interleave); there is no window, so
// nothing is notified. A write that finds nobody reading (EPIPE, SIGPIPE being ignored)
// marks the output gone, and every line after it is dropped. The thread that reads
// serve's input answers some lines itself: while its writes wait for the output, it goes
// on doing what its other waits do (set_reader()), so that a reader of the output who
// does not read cannot hold it past the exit bound.
class LineHost final : public app::ShellHost {
 public:
  // What end_now() gives the last answers to get out, past which it writes nothing more:
  // a reader that reads at all takes a pipe's worth in far less, and the exit bound is
  // the user's.
  static constexpr auto kLastWrites = std::chrono::milliseconds(200);

  explicit LineHost(std::vector<std::string> links) : links_(std::move(links)) {}

  // Makes the calling thread the reader of serve's input: while one of its writes waits
  // for the output (a place to write, or room in the pipe), it runs `waiting` every
  // 100 ms, which may end the process through end_now().
  void set_reader(std::function<void()> waiting);

  void emit_event(std::string_view name, const std::string& payload_json) override;
  bool wants_notifications() const override { return false; }
  void notify(std::string_view, std::string_view) override {}
  core::Result<std::vector<std::string>> startup_links() const override { return links_; }
  core::Status spawn(std::string label, std::function<void()> body) override;
  // No window and no confirmation on the command line: the process ends as asked.
  void request_exit(int code) override;
  bool has_main_window() const override { return false; }
  void present_main_window() override {}
  std::string parent_window_handle() const override { return {}; }

  // The answer line of the request whose id is `id` (its raw JSON text).
  void answer(const std::string& id, const app::CommandAnswer& got);

  // A command that answers later, through answer_open() with the number this gives.
  // Until then it is open: end_now() answers it.
  std::uint64_t open_command(std::string id);
  void answer_open(std::uint64_t command, const app::CommandAnswer& got);

  // Whether every worker has returned; joins those that have.
  bool workers_done();

  // Whether nobody reads the output any more: a write failed, or the pipe it goes to has
  // lost its reader (seen without writing).
  bool output_gone();

  // Answers every open command "cancelled" and ends the process at once with status 0,
  // its workers left where they are, as a kill would. A writer stuck on a full pipe gives
  // up, and so do these answers, after kLastWrites. Called from the reader's own write,
  // it finishes that line first.
  [[noreturn]] void end_now();

 private:
  // The turn to write, held for its lifetime; the reader runs its `waiting` while it
  // waits for it.
  class OutputTurn {
   public:
    explicit OutputTurn(LineHost& host) : host_(host) { host_.take_turn(host_.waiting_here()); }
    ~OutputTurn() { host_.give_turn(); }
    OutputTurn(const OutputTurn&) = delete;
    OutputTurn& operator=(const OutputTurn&) = delete;

   private:
    LineHost& host_;
  };

  // Waits for the turn to write, running `waiting` (if any) every 100 ms meanwhile.
  void take_turn(const std::function<void()>* waiting);
  void give_turn();
  void write_line(const std::string& line);
  // The same during the caller's turn.
  void write_locked(const std::string& line);
  // Writes the rest of line_, running `waiting` (if any) while the output has no room.
  void finish_line(const std::function<void()>* waiting);
  // What the calling thread runs while it waits for the output: the reader's `waiting`,
  // or nothing.
  const std::function<void()>* waiting_here() const;

  using Clock = std::chrono::steady_clock;

  const std::vector<std::string> links_;
  // Whose turn it is to write (no thread's when it has no id): one line at a time, so
  // lines never interleave, and end_now() knows when its caller already has the turn.
  std::mutex turn_mutex_;
  std::condition_variable turn_given_;
  std::thread::id writer_;
  // Over set_reader(): the id is published after the function, which only its own thread
  // ever runs.
  std::atomic<std::thread::id> reader_{};
  std::function<void()> reader_waiting_;
  // The line that the writer whose turn it is writes, and how much of it is out.
  std::string line_;
  std::size_t line_out_ = 0;
  std::atomic<bool> output_gone_{false};
  // When a writer waiting for room in the output gives up (end_now() sets it).
  std::atomic<Clock::time_point> give_up_at_{Clock::time_point::max()};
  // Over open_; held for one map operation, never across a write, so the reader never
  // waits for the output. An open command's answer takes the turn to write first, so that
  // end_now() answers only what no one is answering.
  std::mutex open_mutex_;
  std::map<std::uint64_t, std::string> open_;  // number -> id
  std::uint64_t next_open_ = 0;
  core::JoinSet<void> workers_;
};

}  // namespace pelmar::dev
