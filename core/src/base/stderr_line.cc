/*
 * Sends a diagnostic line either to the routed writer or to the stderr stream, as one shared
 * atomic pointer decides at each call.
 */
#include "base/stderr_line.h"

#include <atomic>
#include <cstdio>

namespace pelmar::core {
namespace {

std::atomic<StderrLines*> routed_to{nullptr};

}  // namespace

void write_stderr_line(std::string_view line) {
  // Acquire pairs with the release store in RouteStderrLines, so the writer's earlier setup is
  // visible here.
  if (StderrLines* to = routed_to.load(std::memory_order_acquire)) {
    to->write_line(line);
    return;
  }
  // The unlocked calls below rely on this lock, which keeps text and line break together.
  flockfile(stderr);
  fwrite_unlocked(line.data(), 1, line.size(), stderr);
  fputc_unlocked('\n', stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

void flush_stderr_lines() {
  if (StderrLines* to = routed_to.load(std::memory_order_acquire)) to->flush();
}

RouteStderrLines::RouteStderrLines(StderrLines& to) {
  routed_to.store(&to, std::memory_order_release);
}

RouteStderrLines::~RouteStderrLines() { routed_to.store(nullptr, std::memory_order_release); }

}  // namespace pelmar::core
