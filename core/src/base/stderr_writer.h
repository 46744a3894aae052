#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/output_stream.h"
#include "base/result.h"
#include "base/stderr_line.h"
#include "base/unique_fd.h"

namespace pelmar::core {

// A program's writer of its own standard error lines where nothing else keeps them (the
// desktop program; serve's output writer keeps its own): lines go out whole and in their
// order from a thread of its own, which never waits on a reader (non_blocking_output.h).
// While the lines not yet written fill the budget, a line is dropped and counted instead,
// and once the output takes a line again one more says how many were lost
// (output_stream.h). So no thread that writes a line, nor a child whose lines are passed
// on, ever waits on a standard error that nobody reads. Route the lines here
// (RouteStderrLines) once it has started.
class StderrWriter final : public StderrLines {
 public:
  // Writes to `fd`; `program` names the line that counts the lines lost.
  StderrWriter(int fd, std::string_view program);
  // Lets out what it can (flush()), then stops its thread.
  ~StderrWriter();
  StderrWriter(const StderrWriter&) = delete;
  StderrWriter& operator=(const StderrWriter&) = delete;

  // Starts the writer's thread (and the output's own, if it needs one).
  Status start();

  void write_line(std::string_view line) override;
  // Waits until every line queued is out, or the output has taken nothing for
  // OutputStream::kStall, or is gone.
  void flush() override;

 private:
  void run();
  // Wakes the writer's thread from its poll.
  void wake();

  OutputStream stream_;
  UniqueFd wake_fd_;
  std::mutex mu_;
  std::condition_variable written_;  // a line went out, or the output is gone
  bool stopping_ = false;
  std::optional<pthread_t> thread_;
};

}  // namespace pelmar::core
