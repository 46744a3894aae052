/*
 * Keeps running tasks and the account-change gate, and hands out move-only guards whose
 * destruction undoes what was taken. Registering and closing the gate both happen under one mutex,
 * so neither can slip past the other. Each guard shares ownership of the registry, which therefore
 * outlives it. Cancelling only sets a flag: the entry still counts until its guard goes.
 */
#include "task_registry.h"

#include <utility>

namespace pelmar::app {

TaskRegistration::TaskRegistration(std::string task_id, std::shared_ptr<TaskRegistry> registry,
                                   core::CancelFlagPtr cancel)
    : task_id_(std::move(task_id)), registry_(std::move(registry)), cancel_(std::move(cancel)) {}

// A moved-from shared pointer is null, which is what the destructor tests, so an entry is released
// by its last holder only.
TaskRegistration::TaskRegistration(TaskRegistration&&) noexcept = default;

TaskRegistration& TaskRegistration::operator=(TaskRegistration&& other) noexcept {
  if (this != &other) {
    // The old entry must go before the fields are overwritten, because release needs its id and
    // flag.
    if (registry_) registry_->release(task_id_, cancel_);
    task_id_ = std::move(other.task_id_);
    registry_ = std::move(other.registry_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

TaskRegistration::~TaskRegistration() {
  if (registry_) registry_->release(task_id_, cancel_);
}

AccountChangeGuard::AccountChangeGuard(std::shared_ptr<TaskRegistry> registry)
    : registry_(std::move(registry)) {}

AccountChangeGuard::AccountChangeGuard(AccountChangeGuard&&) noexcept = default;

AccountChangeGuard& AccountChangeGuard::operator=(AccountChangeGuard&& other) noexcept {
  if (this != &other) {
    if (registry_) registry_->end_account_change();
    registry_ = std::move(other.registry_);
  }
  return *this;
}

AccountChangeGuard::~AccountChangeGuard() {
  // Opens the gate without taking the mutex, which is why the flag is atomic.
  if (registry_) registry_->end_account_change();
}

std::shared_ptr<TaskRegistry> TaskRegistry::create(std::size_t limit) {
  return std::shared_ptr<TaskRegistry>(new TaskRegistry(limit));
}

Refusable<TaskRegistration> TaskRegistry::register_task(std::string task_id) {
  core::CancelFlagPtr cancel = core::make_cancel_flag();
  std::lock_guard lock(mutex_);
  // The order of the tests decides which text a refused registration gets.
  if (account_change_in_progress_.load()) {
    return std::string("An account change or update is in progress. Wait before starting a transfer.");
  }
  if (tasks_.contains(task_id)) return std::string("transfer task is already registered");
  // At a limit of 64, the 64th task is accepted and the 65th refused.
  if (tasks_.size() >= limit_) {
    return "too many active transfers (limit " + std::to_string(limit_) +
           "); wait for one to finish";
  }
  tasks_.emplace(task_id, cancel);
  // The temporary guard dies while the mutex is still held. It has been moved from by then, so it
  // does not call release, which would lock the same mutex again.
  return TaskRegistration(std::move(task_id), shared_from_this(), std::move(cancel));
}

Refusable<AccountChangeGuard> TaskRegistry::begin_account_change() {
  // Under the tasks lock, so that a registration either finished before the gate closed
  // or sees it closed.
  std::lock_guard lock(mutex_);
  // The exchange returns the earlier value: false means this call closed the gate, true that
  // another holder has it and nothing changed.
  if (account_change_in_progress_.exchange(true)) {
    return std::string("An account change or update is already in progress.");
  }
  return AccountChangeGuard(shared_from_this());
}

Refusable<AccountChangeGuard> TaskRegistry::begin_sign_in() {
  Refusable<AccountChangeGuard> guard = begin_account_change();
  if (std::holds_alternative<std::string>(guard)) return guard;
  // Counted after the gate is closed, since a task could otherwise register between the count and
  // the closing.
  if (count() != 0) {
    // Dropping the guard opens the gate again.
    return std::string("Finish or stop active transfers before signing in.");
  }
  return guard;
}

void TaskRegistry::cancel(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  if (auto it = tasks_.find(task_id); it != tasks_.end()) it->second->cancel();
}

void TaskRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, flag] : tasks_) flag->cancel();
}

std::size_t TaskRegistry::count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void TaskRegistry::release(const std::string& task_id, const core::CancelFlagPtr& cancel) {
  std::lock_guard lock(mutex_);
  if (auto it = tasks_.find(task_id); it != tasks_.end() && it->second == cancel) {
    tasks_.erase(it);
  }
}

}  // namespace pelmar::app
