#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "shell/command_answer.h"
#include "shell/shell_host.h"

namespace pelmar::dev {

// `pelmar-dev serve`'s host for the shell: events and answers become lines of standard
// output (one lock, so lines never interleave); there is no window, so nothing is
// notified. A write that finds nobody reading (EPIPE, SIGPIPE being ignored) marks the
// output gone, and every line after it is dropped.
class LineHost final : public app::ShellHost {
 public:
  // What end_now() gives the last answers to get out, past which it writes nothing more:
  // a reader that reads at all takes a pipe's worth in far less, and the exit bound is
  // the user's.
  static constexpr auto kLastWrites = std::chrono::milliseconds(200);

  explicit LineHost(std::vector<std::string> links) : links_(std::move(links)) {}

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
  // up, and so do these answers, after kLastWrites.
  [[noreturn]] void end_now();

 private:
  void write_line(const std::string& line);
  // The same with output_mutex_ held.
  void write_locked(const std::string& line);

  using Clock = std::chrono::steady_clock;

  const std::vector<std::string> links_;
  std::mutex output_mutex_;
  std::atomic<bool> output_gone_{false};
  // When a writer waiting for room in the output gives up (end_now() sets it).
  std::atomic<Clock::time_point> give_up_at_{Clock::time_point::max()};
  // Over open_; held for one map operation, never across a write, so the reader never
  // waits for the output. An open command's answer takes output_mutex_ first, so that
  // end_now() answers only what no one is answering.
  std::mutex open_mutex_;
  std::map<std::uint64_t, std::string> open_;  // number -> id
  std::uint64_t next_open_ = 0;
  core::JoinSet<void> workers_;
};

}  // namespace pelmar::dev
