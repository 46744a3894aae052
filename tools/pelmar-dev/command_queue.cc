#include "command_queue.h"

#include <utility>

namespace pelmar::dev {
namespace {

// What a waiting command is charged beyond its line: its entry here and its open answer.
constexpr std::size_t kEntryBytes = 256;

std::size_t cost_of(const QueuedCommand& command) { return command.line_bytes + kEntryBytes; }

}  // namespace

void CommandQueue::submit(QueuedCommand command, const std::function<void()>& waiting,
                          std::chrono::milliseconds every) {
  const std::size_t cost = cost_of(command);
  std::unique_lock lock(mu_);
  const auto has_room = [&] { return waiting_.empty() || waiting_cost_ + cost <= waiting_bytes_; };
  while (!has_room()) {
    lock.unlock();
    waiting();
    lock.lock();
    room_.wait_for(lock, every, has_room);
  }
  waiting_.push_back(std::move(command));
  waiting_cost_ += cost;
  start_waiting(lock);
}

void CommandQueue::finished() {
  std::unique_lock lock(mu_);
  --running_;
  start_waiting(lock);
}

bool CommandQueue::idle() const {
  std::lock_guard lock(mu_);
  return running_ == 0 && waiting_.empty();
}

void CommandQueue::start_waiting(std::unique_lock<std::mutex>& lock) {
  if (starting_) return;
  starting_ = true;
  while (running_ < running_limit_ && !waiting_.empty()) {
    QueuedCommand next = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_cost_ -= cost_of(next);
    ++running_;
    room_.notify_all();
    lock.unlock();
    // A command that cannot start answers here, and gives its place back through
    // finished() on this thread: this loop hands it on.
    start_(std::move(next));
    lock.lock();
  }
  starting_ = false;
}

}  // namespace pelmar::dev
