#include "event_lines.h"

#include <unistd.h>

#include <mutex>

#include "base/fs.h"
#include "base/standard_descriptors.h"
#include "base/stderr_line.h"

namespace pelmar::dev {

std::string progress_event_line(const core::ProgressEvent& event) {
  return R"({"event":"pelmar://progress","payload":)" + core::progress_event_json(event) + "}";
}

// Workers of one run report concurrently; a line must never be split by another.
struct EventLineSink::Shared {
  std::mutex mutex;
  std::string last_phase;
  bool output_failed = false;
};

EventLineSink::EventLineSink() : shared_(std::make_shared<Shared>()) {
  sink_ = core::make_progress_sink([shared = shared_](const core::ProgressEvent& event) {
    const std::string line = progress_event_line(event) + "\n";
    std::lock_guard lock(shared->mutex);
    shared->last_phase = event.phase;
    if (shared->output_failed) return;
    // Straight to the descriptor: a stdio buffer would keep the failure to itself.
    if (const core::Status wrote = core::write_all(STDOUT_FILENO, line); !wrote) {
      shared->output_failed = true;
      core::write_stderr_line("pelmar-dev: " + core::standard_output_failure(wrote.error().text()));
    }
  });
}

int EventLineSink::exit_status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_phase == "done" && !shared_->output_failed ? 0 : 1;
}

}  // namespace pelmar::dev
