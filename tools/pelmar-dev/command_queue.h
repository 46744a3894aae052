#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace pelmar::dev {

// A command read and not yet started: the number its answer goes out under
// (LineHost::open_command), its name, the raw text of its arguments, and the length of
// its request line, which holds all three.
struct QueuedCommand {
  std::uint64_t number = 0;
  std::string name;
  std::string args;
  std::size_t line_bytes = 0;
};

// The commands that may wait on I/O: at most `running_limit` run at once and the others
// wait their turn in the order they came. Queuing never waits for a running command,
// so the reader goes on reading (a cancel behind them is served at once); it waits only
// while the waiting commands hold more than `waiting_bytes`, so that a client that
// sends faster than they run costs bounded memory. Each place is handed on by the
// command that gives it back, on its own thread: no thread of the queue's own.
class CommandQueue {
 public:
  // Runs one command; its answer must call finished(), once.
  using Start = std::function<void(QueuedCommand)>;

  CommandQueue(std::size_t running_limit, std::size_t waiting_bytes, Start start)
      : running_limit_(running_limit), waiting_bytes_(waiting_bytes), start_(std::move(start)) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues `command` and starts it at once if a place is free. While the waiting
  // commands are over their budget it waits, running `waiting` at once and then every
  // `every`; one command is always let in when none waits, whatever its size.
  void submit(QueuedCommand command, const std::function<void()>& waiting,
              std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // A running command has answered: its place goes to the next waiting one.
  void finished();
  // Whether no command runs or waits.
  bool idle() const;

 private:
  // Starts waiting commands while places are free. One thread at a time does it; a
  // place given back meanwhile is seen by that thread's next turn.
  void start_waiting(std::unique_lock<std::mutex>& lock);

  const std::size_t running_limit_;
  const std::size_t waiting_bytes_;
  const Start start_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<QueuedCommand> waiting_;
  std::size_t waiting_cost_ = 0;
  std::size_t running_ = 0;
  bool starting_ = false;
};

}  // namespace pelmar::dev
