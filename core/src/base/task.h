#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pelmar::core {

// Worker threads whose failures are values. A body returns Result<T>, or a plain T
// (void included); an exception escaping it becomes Other "{label} task panicked:
// {what}", so nothing ever propagates out of a thread. Threads are std::jthread and
// always joined: by join(), by JoinSet::join_next(), or at the latest when their owner
// is destroyed. Stopping a running body is its CancelFlag's business; joining waits.

namespace task_detail {
template <class R>
struct ValueOf {
  using type = R;
};
template <class T>
struct ValueOf<Result<T>> {
  using type = T;
};
}  // namespace task_detail

// The T of a body: the body's return type, unwrapped when it is a Result.
template <class F>
using task_value_t = typename task_detail::ValueOf<std::invoke_result_t<F&>>::type;

// The Other error of a body that threw.
CoreError task_panic_error(std::string_view label, std::string_view what);
// The Other error of a thread that could not be started.
CoreError task_start_error(std::string_view label, std::string_view what);

// Runs `body` on the calling thread with the worker threads' exception mapping; for
// file-system work that the caller does itself instead of on another thread.
template <class F>
Result<task_value_t<F>> run_guarded(std::string_view label, F&& body) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(body);
      return ok_status();
    } else {
      return std::invoke(body);
    }
  } catch (const std::exception& e) {
    return task_panic_error(label, e.what());
  } catch (...) {
    return task_panic_error(label, "unknown exception");
  }
}

namespace task_detail {
// A new thread running `run`, or the error that kept it from starting.
template <class Fn>
Result<std::jthread> start_thread(std::string_view label, Fn&& run) {
  try {
    return std::jthread(std::forward<Fn>(run));
  } catch (const std::system_error& e) {
    return task_start_error(label, e.what());
  }
}
}  // namespace task_detail

// One body on its own thread. Movable, not assignable (the running thread writes into
// the result slot that the Task owns).
template <class T>
class Task {
 public:
  template <class F>
  Task(std::string label, F&& body) : result_(std::make_unique<std::optional<Result<T>>>()) {
    static_assert(std::same_as<task_value_t<std::decay_t<F>>, T>, "the body must yield T");
    auto thread = task_detail::start_thread(
        label, [slot = result_.get(), label, body = std::forward<F>(body)]() mutable {
          slot->emplace(run_guarded(label, body));
        });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      result_->emplace(std::move(thread).error());
    }
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;

  // Waits for the body and hands over its result; call once.
  Result<T> join() {
    if (thread_.joinable()) thread_.join();
    return std::move(**result_);
  }

 private:
  std::unique_ptr<std::optional<Result<T>>> result_;
  std::jthread thread_;  // after result_: joined before the slot goes away
};

template <class F>
Task(std::string, F&&) -> Task<task_value_t<std::decay_t<F>>>;

// Many bodies on their own threads, their results taken in the order they finish.
// spawn() and join_next() belong to the set's owner (one consumer); the workers only
// hand in results. Destroying the set joins every thread still running.
template <class T>
class JoinSet {
 public:
  JoinSet() = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  // Starts `body` on a new thread. A thread that cannot be started (address space or
  // threads exhausted) leaves the body unrun: the start error is answered here, for
  // owners that answer for the body themselves, and is also the body's result for
  // join_next().
  template <class F>
  Status spawn(std::string label, F&& body) {
    static_assert(std::same_as<task_value_t<std::decay_t<F>>, T>, "the body must yield T");
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    ++pending_;
    auto thread =
        task_detail::start_thread(label, [this, id, label, body = std::forward<F>(body)]() mutable {
          Result<T> result = run_guarded(label, body);
          std::lock_guard done_lock(mu_);
          done_.push_back(Done{id, std::move(result)});
          cv_.notify_all();
        });
    if (thread) {
      threads_.emplace(id, std::move(*thread));
      return ok_status();
    }
    CoreError error = std::move(thread).error();
    done_.push_back(Done{id, error});
    return error;
  }

  // The result of the next body to finish (blocking until one does), or nullopt when
  // every spawned body has been joined.
  std::optional<Result<T>> join_next() {
    std::unique_lock lock(mu_);
    if (pending_ == 0) return std::nullopt;
    cv_.wait(lock, [&] { return !done_.empty(); });
    Done done = std::move(done_.front());
    done_.pop_front();
    --pending_;
    std::jthread finished;
    if (auto node = threads_.extract(done.id)) finished = std::move(node.mapped());
    lock.unlock();
    // The body has handed in its result; the thread is only leaving.
    if (finished.joinable()) finished.join();
    return std::move(done.result);
  }

  // Joins every body that has already finished, without waiting, and drops their
  // results: a long-lived owner calls it so finished threads do not pile up. A worker
  // may call it too, also once its body has handed in its result (a callback that the
  // body's captures run as they go): its own thread is left for a later call, since a
  // thread cannot join itself.
  void join_finished() {
    std::unique_lock lock(mu_);
    join_done(lock);
  }

  // Joins each body's thread as soon as its body has finished, dropping the results,
  // until `stop` is requested: run on a thread of its own, it keeps the set from holding
  // finished threads between the owner's calls.
  void reap_until(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return !done_.empty(); })) join_done(lock);
  }

  // Every remaining result, in completion order.
  std::vector<Result<T>> join_all() {
    std::vector<Result<T>> all;
    while (auto next = join_next()) all.push_back(std::move(*next));
    return all;
  }

  // Bodies spawned and not yet returned by join_next().
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return pending_;
  }
  bool empty() const { return size() == 0; }

 private:
  struct Done {
    std::uint64_t id;
    Result<T> result;
  };

  // Joins the threads of every finished body but the calling thread's, the lock
  // released meanwhile.
  void join_done(std::unique_lock<std::mutex>& lock) {
    std::vector<std::jthread> finished;
    std::deque<Done> own;
    const std::thread::id self = std::this_thread::get_id();
    for (Done& done : done_) {
      auto node = threads_.extract(done.id);
      if (node && node.mapped().get_id() == self) {
        threads_.insert(std::move(node));
        own.push_back(std::move(done));
        continue;
      }
      if (node) finished.push_back(std::move(node.mapped()));
    }
    pending_ -= done_.size() - own.size();
    done_ = std::move(own);
    lock.unlock();
    for (std::jthread& thread : finished) thread.join();
    lock.lock();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Done> done_;
  std::uint64_t next_id_ = 0;
  std::size_t pending_ = 0;
  // Last: destroyed first, so every thread is joined while the state above still lives.
  std::map<std::uint64_t, std::jthread> threads_;
};

// Runs `body(index)` for every index below `count`, taken in order, on at most `crew`
// threads: each thread takes the next index when its body returns, so no thread is
// started (and torn down, with its stack) per item. `thread_failed` hears, as each such
// thread is joined, of a thread that could not start or whose body let an exception
// escape (Other "{label} task panicked: {}"); the other threads take the indexes it
// left.
template <class Body, class ThreadFailed>
void for_each_index_on_threads(const std::string& label, std::size_t count, std::size_t crew,
                               Body body, ThreadFailed thread_failed) {
  std::atomic<std::size_t> next{0};
  JoinSet<void> threads;
  for (std::size_t i = 0; i < std::min(count, crew); ++i) {
    // A thread that cannot start hands its error to join_next().
    static_cast<void>(threads.spawn(label, [&] {
      for (std::size_t index = next++; index < count; index = next++) body(index);
    }));
  }
  while (std::optional<Status> ended = threads.join_next()) {
    if (!*ended) thread_failed(std::move(*ended).error());
  }
}

}  // namespace pelmar::core
