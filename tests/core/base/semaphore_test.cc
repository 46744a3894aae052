#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

TEST(SemaphoreTest, PermitsAreCountedAndGivenBackOnDestruction) {
  Semaphore sem(2);
  std::optional<Semaphore::Permit> first = sem.try_acquire();
  std::optional<Semaphore::Permit> second = sem.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);

  // Moving a permit hands over the one unit; the moved-from shell gives nothing back.
  Semaphore::Permit moved = std::move(*first);
  first.reset();
  EXPECT_EQ(sem.available(), 0u);

  // Assigning over a held permit gives the old unit back.
  moved = std::move(*second);
  EXPECT_EQ(sem.available(), 1u);
  second.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, PermitMayOutliveTheSemaphore) {
  std::optional<Semaphore::Permit> permit;
  {
    Semaphore sem(1);
    permit = sem.try_acquire();
    ASSERT_TRUE(permit);
  }
  permit.reset();  // must not touch freed memory (caught under the sanitizers)
}

TEST(SemaphoreTest, FlagAlreadySetIsCancelledEvenWithPermitsFree) {
  Semaphore sem(1);
  CancelFlag cancel;
  cancel.cancel();
  const auto permit = sem.acquire(cancel);
  ASSERT_FALSE(permit.ok());
  EXPECT_EQ(permit.error(), CoreError::cancelled());
  EXPECT_EQ(sem.available(), 1u);
}

// One caller of acquire() on its own thread, with its own flag. It keeps what it got
// until drop(); destroying it cancels a wait still running and joins the thread.
class Waiter {
 public:
  Waiter(Semaphore& sem, Duration poll)
      : thread_([this, &sem, poll] {
          outcome_.emplace(sem.acquire(cancel_, poll));
          done_ = true;
        }) {}
  ~Waiter() { cancel_.cancel(); }

  void cancel() { cancel_.cancel(); }
  bool done() const { return done_; }
  ::testing::AssertionResult wait_done() const {
    return testing::wait_until([this] { return done(); }, 30s, "the waiter to end");
  }
  // Only once done().
  bool got_permit() const { return outcome_->ok(); }
  bool cancelled() const { return !got_permit() && outcome_->error() == CoreError::cancelled(); }
  void drop() { outcome_.reset(); }

 private:
  CancelFlag cancel_;
  std::atomic<bool> done_ = false;
  std::optional<Result<Semaphore::Permit>> outcome_;
  std::jthread thread_;  // last: joined before the rest goes away
};

// A semaphore of one permit that the test holds, so that every waiter queues.
class QueuedSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    held_ = sem_.try_acquire();
    ASSERT_TRUE(held_);
  }

  // A new waiter, returned once it stands in the queue behind the earlier ones.
  std::unique_ptr<Waiter> queue_waiter(Duration poll = Semaphore::kDefaultPoll) {
    const std::size_t before = sem_.queued();
    auto waiter = std::make_unique<Waiter>(sem_, poll);
    EXPECT_TRUE(
        testing::wait_until([&] { return sem_.queued() == before + 1; }, 30s, "one more queued"));
    return waiter;
  }

  Semaphore sem_{1};
  std::optional<Semaphore::Permit> held_;
};

TEST_F(QueuedSemaphoreTest, WaitersAreServedInArrivalOrder) {
  auto first = queue_waiter();
  auto second = queue_waiter();
  auto third = queue_waiter();

  held_.reset();
  // The released permit went to the head of the queue, not back to the pool: a caller
  // arriving now cannot jump ahead of the queued waiters.
  EXPECT_FALSE(sem_.try_acquire());

  ASSERT_TRUE(first->wait_done());
  EXPECT_TRUE(first->got_permit());
  EXPECT_FALSE(second->done());
  EXPECT_FALSE(third->done());

  first->drop();
  ASSERT_TRUE(second->wait_done());
  EXPECT_TRUE(second->got_permit());
  EXPECT_FALSE(third->done());

  second->drop();
  ASSERT_TRUE(third->wait_done());
  EXPECT_TRUE(third->got_permit());
  third->drop();
  EXPECT_EQ(sem_.available(), 1u);
}

TEST_F(QueuedSemaphoreTest, CancelledWaiterLeavesTheQueueWithinAPoll) {
  auto first = queue_waiter();
  auto second = queue_waiter();

  const auto cancelled_at = std::chrono::steady_clock::now();
  first->cancel();
  ASSERT_TRUE(first->wait_done());
  // Without the cancel it would stay queued for good; the bound is many polls, for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(sem_.queued(), 1u);

  held_.reset();
  ASSERT_TRUE(second->wait_done());
  EXPECT_TRUE(second->got_permit());
}

TEST_F(QueuedSemaphoreTest, PermitHandedToACancelledWaiterGoesToTheNext) {
  // The first waiter polls so rarely that it wakes only when the permit reaches it,
  // and by then its flag is set.
  auto first = queue_waiter(1h);
  auto second = queue_waiter();

  first->cancel();
  held_.reset();
  ASSERT_TRUE(first->wait_done());
  EXPECT_TRUE(first->cancelled());
  ASSERT_TRUE(second->wait_done());
  EXPECT_TRUE(second->got_permit());
  EXPECT_EQ(sem_.available(), 0u);

  second->drop();
  EXPECT_EQ(sem_.available(), 1u);
}

}  // namespace
}  // namespace pelmar::core
