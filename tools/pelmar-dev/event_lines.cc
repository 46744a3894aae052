#include "event_lines.h"

#include <cstdio>
#include <mutex>

namespace pelmar::dev {

std::string progress_event_line(const core::ProgressEvent& event) {
  return R"({"event":"pelmar://progress","payload":)" + core::progress_event_json(event) + "}";
}

// Workers of one run report concurrently; a line must never be split by another.
struct EventLineSink::Shared {
  std::mutex mutex;
  std::string last_phase;
};

EventLineSink::EventLineSink() : shared_(std::make_shared<Shared>()) {
  sink_ = core::make_progress_sink([shared = shared_](const core::ProgressEvent& event) {
    const std::string line = progress_event_line(event) + "\n";
    std::lock_guard lock(shared->mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    shared->last_phase = event.phase;
  });
}

std::string EventLineSink::last_phase() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_phase;
}

}  // namespace pelmar::dev
