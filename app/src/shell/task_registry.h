#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/cancel_flag.h"

namespace pelmar::app {

class TaskRegistry;

// The guard of one registered task: dropping it removes the registry entry, but only
// while the entry still holds this registration's own flag.
class TaskRegistration {
 public:
  TaskRegistration(TaskRegistration&&) noexcept;
  TaskRegistration& operator=(TaskRegistration&&) noexcept;
  TaskRegistration(const TaskRegistration&) = delete;
  TaskRegistration& operator=(const TaskRegistration&) = delete;
  ~TaskRegistration();

  const std::string& task_id() const { return task_id_; }
  const core::CancelFlagPtr& cancel() const { return cancel_; }

 private:
  friend class TaskRegistry;
  TaskRegistration(std::string task_id, std::shared_ptr<TaskRegistry> registry,
                   core::CancelFlagPtr cancel);

  std::string task_id_;
  std::shared_ptr<TaskRegistry> registry_;
  core::CancelFlagPtr cancel_;
};

// Proof that the caller holds the account-change gate; dropping it opens the gate.
class AccountChangeGuard {
 public:
  AccountChangeGuard(AccountChangeGuard&&) noexcept;
  AccountChangeGuard& operator=(AccountChangeGuard&&) noexcept;
  AccountChangeGuard(const AccountChangeGuard&) = delete;
  AccountChangeGuard& operator=(const AccountChangeGuard&) = delete;
  ~AccountChangeGuard();

 private:
  friend class TaskRegistry;
  explicit AccountChangeGuard(std::shared_ptr<TaskRegistry> registry);

  std::shared_ptr<TaskRegistry> registry_;
};

// Either the value or the error text that reaches the page unchanged.
template <class T>
using Refusable = std::variant<T, std::string>;

// Every running transfer task by id with its cancel flag, the cap on their number, and
// the account-change gate that keeps new tasks out while the account or server changes.
class TaskRegistry : public std::enable_shared_from_this<TaskRegistry> {
 public:
  static constexpr std::size_t kDefaultLimit = 64;

  static std::shared_ptr<TaskRegistry> create(std::size_t limit = kDefaultLimit);

  Refusable<TaskRegistration> register_task(std::string task_id);
  Refusable<AccountChangeGuard> begin_account_change();
  Refusable<AccountChangeGuard> begin_sign_in();

  // Sets the flag of the registered task with this id; an unknown id is ignored.
  void cancel(const std::string& task_id);
  // Sets the flag of every registered task.
  void cancel_all();
  std::size_t count() const;

 private:
  friend class TaskRegistration;
  friend class AccountChangeGuard;
  explicit TaskRegistry(std::size_t limit) : limit_(limit) {}

  // Removes the entry of `task_id` only while it still holds this very flag: a later
  // task that took the same id keeps its own entry.
  void release(const std::string& task_id, const core::CancelFlagPtr& cancel);
  void end_account_change() { account_change_in_progress_.store(false); }

  const std::size_t limit_;
  mutable std::mutex mutex_;  // over tasks_; held for one map operation, never across a wait
  std::map<std::string, core::CancelFlagPtr> tasks_;
  std::atomic<bool> account_change_in_progress_{false};
};

}  // namespace pelmar::app
