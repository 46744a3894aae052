/*
 * Checks how the registry counts tasks and when it refuses them. A task is registered for exactly
 * as long as its TaskRegistration lives, so the tests control the count by keeping, moving or
 * destroying these objects; cancelling only sets a flag. Calls that can be refused return either
 * the object or a text, which the two helpers below unpack.
 */
#include "shell/task_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmar::app {
namespace {

// After a refusal the failure is recorded with its text, and std::get then throws, which ends the
// test instead of letting it go on without a registration.
template <class T>
T accepted(Refusable<T> result) {
  if (auto* text = std::get_if<std::string>(&result)) ADD_FAILURE() << "refused: " << *text;
  return std::get<T>(std::move(result));
}

// Gives a fixed marker when the call was accepted, so a failed comparison shows what happened
// instead of throwing.
template <class T>
std::string refusal(const Refusable<T>& result) {
  const auto* text = std::get_if<std::string>(&result);
  return text != nullptr ? *text : "(accepted)";
}

TEST(TaskRegistryTest, LimitRefusesTheNextTaskUntilOneEnds) {
  auto registry = TaskRegistry::create();
  std::vector<TaskRegistration> running;
  // The registrations must be kept in the vector; as temporaries each would be released at once
  // and the count would never pass zero.
  for (int i = 0; i < 64; ++i) running.push_back(accepted(registry->register_task("t" + std::to_string(i))));
  EXPECT_EQ(registry->count(), 64u);

  EXPECT_EQ(refusal(registry->register_task("extra")),
            "too many active transfers (limit 64); wait for one to finish");
  // A duplicate id names the duplicate, not the limit.
  EXPECT_EQ(refusal(registry->register_task("t3")), "transfer task is already registered");

  // Destroys the registration of "t63", which frees one place: 64 becomes 63, and "extra" now
  // fits.
  running.pop_back();
  EXPECT_EQ(registry->count(), 63u);
  EXPECT_EQ(accepted(registry->register_task("extra")).task_id(), "extra");
}

TEST(TaskRegistryTest, SignInRefusesWhileTasksRunAndLeavesTheGateOpen) {
  auto registry = TaskRegistry::create();
  {
    TaskRegistration running = accepted(registry->register_task("a"));
    EXPECT_EQ(refusal(registry->begin_sign_in()),
              "Finish or stop active transfers before signing in.");
    // Being able to register "b" shows that the refused sign-in did not leave the gate closed.
    // Both tasks end with this block, so the next attempt is accepted.
    TaskRegistration second = accepted(registry->register_task("b"));
  }
  AccountChangeGuard guard = accepted(registry->begin_sign_in());
}

TEST(TaskRegistryTest, CancelSetsTheFlagButTheTaskStaysRegistered) {
  auto registry = TaskRegistry::create();
  TaskRegistration task = accepted(registry->register_task("a"));
  TaskRegistration other = accepted(registry->register_task("b"));

  // Cancelling twice, with an empty id or with an unknown one must neither fail nor touch "b".
  for (const char* id : {"a", "a", "", "unknown"}) registry->cancel(id);
  EXPECT_TRUE(task.cancel()->is_cancelled());
  EXPECT_FALSE(other.cancel()->is_cancelled());
  // A cancelled task still counts, because its work may not have stopped yet; only destroying the
  // registration removes it.
  EXPECT_EQ(registry->count(), 2u);

  registry->cancel_all();
  EXPECT_TRUE(other.cancel()->is_cancelled());
  EXPECT_EQ(registry->count(), 2u);
}

TEST(TaskRegistryTest, MovedRegistrationReleasesOnceAndAssignmentReleasesTheOldTask) {
  auto registry = TaskRegistry::create();
  TaskRegistration first = accepted(registry->register_task("a"));
  // `first` is now empty and must release nothing when it is destroyed at the end of the test.
  TaskRegistration moved = std::move(first);
  EXPECT_EQ(registry->count(), 1u);

  // "b" is registered while "a" is still held, then the assignment releases "a", so the count is
  // back at 1.
  moved = accepted(registry->register_task("b"));
  EXPECT_EQ(registry->count(), 1u);
  EXPECT_EQ(moved.task_id(), "b");
  // "a" is free again.
  TaskRegistration again = accepted(registry->register_task("a"));
  EXPECT_EQ(registry->count(), 2u);
}

TEST(TaskRegistryTest, RegistrationKeepsTheRegistryAlive) {
  std::optional<TaskRegistration> task;
  {
    auto registry = TaskRegistry::create();
    task.emplace(accepted(registry->register_task("a")));
  }
  // The block's own pointer is gone by now, so without a share of its own the registration would
  // release into a destroyed registry.
  task.reset();  // releases into the registry it still holds
}

}  // namespace
}  // namespace pelmar::app
