#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelmar::dev {

// A command read and not yet started: the number its answer goes out under
// (OutputWriter::owe_answer), its name, the raw text of its arguments, the length of its
// request line, which holds all three, and whether it changes the account (signs in or
// out, changes the server: app::command_changes_account).
struct QueuedCommand {
  std::uint64_t number = 0;
  std::string name;
  std::string args;
  std::size_t line_bytes = 0;
  bool changes_account = false;
};

// The commands of one reader, started in the order that their dependencies allow: at
// most `running_limit` run at once and the others wait their turn in the order they
// came. A command that changes the account runs alone: it starts once every command read
// before it has answered (a start command answers once its task has started), and the
// commands read after it start once it has answered, so a script's second line sees
// what its first did. Queuing never waits for a running command, so the reader goes on
// reading (a cancel behind them is served at once); it waits only while the waiting
// commands hold more than `waiting_bytes`, so that a client that sends faster than they
// run costs bounded memory. Each place is handed on by the command that gives it back,
// on its own thread: no thread of the queue's own.
class CommandQueue {
 public:
  // Runs one command; its answer must call finished(), once.
  using Start = std::function<void(QueuedCommand)>;
  // Stands for a command that runs outside the queue until its last copy is gone.
  using Ticket = std::shared_ptr<void>;

  CommandQueue(std::size_t running_limit, std::size_t waiting_bytes, Start start)
      : running_limit_(running_limit), waiting_bytes_(waiting_bytes), start_(std::move(start)) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues `command` and starts it at once if nothing it depends on is running or waiting
  // and a place is free. While the waiting commands are over their budget it waits,
  // running `waiting` at once and then every `every`; one command is always let in when
  // none waits, whatever its size.
  void submit(QueuedCommand command, const std::function<void()>& waiting,
              std::chrono::milliseconds every = std::chrono::milliseconds(100));
  // A command that answers at once and needs no place, to run now on the caller's side:
  // a ticket that a later account change waits for, or null when the command depends on
  // an account change that has not answered yet, and must be submitted instead. With
  // `never_waits` the ticket comes in any case. The queue must outlive every ticket.
  Ticket run_at_once(bool never_waits = false);
  // A running command has answered: its place goes to the next waiting one.
  void finished();
  // Whether no command runs or waits.
  bool idle() const;

 private:
  // Starts waiting commands while nothing holds them back. One thread at a time does
  // it; a place given back meanwhile is seen by that thread's next turn.
  void start_waiting(std::unique_lock<std::mutex>& lock);
  // Takes the first command of `from` and starts it, the lock released meanwhile.
  void start_one(std::deque<QueuedCommand>& from, std::unique_lock<std::mutex>& lock);
  void ticket_done();

  const std::size_t running_limit_;
  const std::size_t waiting_bytes_;
  const Start start_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  // Free to start as places come.
  std::deque<QueuedCommand> waiting_;
  // Behind an account change not yet answered; when none runs, the first is the next one.
  std::deque<QueuedCommand> held_;
  std::size_t waiting_cost_ = 0;  // of both queues
  std::size_t running_ = 0;
  std::size_t tickets_ = 0;
  bool account_running_ = false;
  bool starting_ = false;
};

}  // namespace pelmar::dev
