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
  const auto has_room = [&] {
    return (waiting_.empty() && held_.empty()) || waiting_cost_ + cost <= waiting_bytes_;
  };
  while (!has_room()) {
    lock.unlock();
    waiting();
    lock.lock();
    room_.wait_for(lock, every, has_room);
  }
  const bool held = command.changes_account || account_running_ || !held_.empty();
  (held ? held_ : waiting_).push_back(std::move(command));
  waiting_cost_ += cost;
  start_waiting(lock);
}

CommandQueue::Ticket CommandQueue::run_at_once(bool never_waits) {
  std::lock_guard lock(mu_);
  if (!never_waits && (account_running_ || !held_.empty())) return nullptr;
  ++tickets_;
  return Ticket(this, [](void* queue) { static_cast<CommandQueue*>(queue)->ticket_done(); });
}

void CommandQueue::finished() {
  std::unique_lock lock(mu_);
  --running_;
  if (account_running_) {
    // It ran alone, so this is its answer: what was read after it, up to the next
    // account change, may start.
    account_running_ = false;
    while (!held_.empty() && !held_.front().changes_account) {
      waiting_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  start_waiting(lock);
}

bool CommandQueue::idle() const {
  std::lock_guard lock(mu_);
  return running_ == 0 && waiting_.empty() && held_.empty();
}

void CommandQueue::ticket_done() {
  std::unique_lock lock(mu_);
  --tickets_;
  start_waiting(lock);
}

void CommandQueue::start_waiting(std::unique_lock<std::mutex>& lock) {
  if (starting_) return;
  starting_ = true;
  while (!account_running_) {
    if (!waiting_.empty() && running_ < running_limit_) {
      start_one(waiting_, lock);
    } else if (waiting_.empty() && running_ == 0 && tickets_ == 0 && !held_.empty()) {
      account_running_ = true;
      start_one(held_, lock);
    } else {
      break;
    }
  }
  starting_ = false;
}

void CommandQueue::start_one(std::deque<QueuedCommand>& from, std::unique_lock<std::mutex>& lock) {
  QueuedCommand next = std::move(from.front());
  from.pop_front();
  waiting_cost_ -= cost_of(next);
  ++running_;
  room_.notify_all();
  lock.unlock();
  // A command that cannot start answers here, and gives its place back through
  // finished() on this thread: the caller's loop hands it on.
  start_(std::move(next));
  lock.lock();
}

}  // namespace pelmar::dev
