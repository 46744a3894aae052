// serve's command queue without a process: which commands start when, driven by hand.
#include "command_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>

namespace pelmar::dev {
namespace {

// A queue whose commands run until the test finishes them, oldest first.
struct QueueRig {
  QueueRig(std::size_t running_limit, std::size_t waiting_bytes)
      : queue(running_limit, waiting_bytes, [this](QueuedCommand command) {
          running.push_back(command.name);
          most_running = std::max(most_running, running.size());
        }) {}

  void submit(std::string name, bool changes_account = false, std::size_t line_bytes = 100) {
    queue.submit(QueuedCommand{0, std::move(name), "{}", line_bytes, changes_account}, [this] {
      ADD_FAILURE() << "the reader waited for memory";
      // What the reader would wait for: room, once a waiting command has started.
      finish_one();
    });
  }
  void finish_one() {
    running.pop_front();
    queue.finished();
  }

  std::deque<std::string> running;
  std::size_t most_running = 0;
  CommandQueue queue;
};

// Each place given back goes to one waiting command: the cap holds while places are
// handed on, not only when it is first reached.
TEST(CommandQueueTest, HandsEachPlaceOnWithoutPassingTheCap) {
  QueueRig rig(2, 1 << 20);
  for (int i = 0; i < 8; ++i) rig.submit("c" + std::to_string(i));
  for (int finished = 0; finished < 8; ++finished) {
    SCOPED_TRACE(finished);
    EXPECT_EQ(rig.running.size(), std::min<std::size_t>(2, 8 - finished));
    rig.finish_one();
  }
  EXPECT_EQ(rig.most_running, 2u);
  EXPECT_TRUE(rig.queue.idle());
}

// The memory charged for a waiting command is given back when it starts: however many
// commands went through, a few waiting ones stay far below the budget.
TEST(CommandQueueTest, GivesBackTheMemoryOfEveryCommandThatStarts) {
  QueueRig rig(1, 1000);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) rig.submit("c");
    while (!rig.running.empty()) rig.finish_one();
  }
  EXPECT_TRUE(rig.queue.idle());
}

// An account change runs alone: after the commands read before it (a brief one's ticket
// included), before those read after it, which wait even when they need no place.
// Only a cancel's ticket never waits.
TEST(CommandQueueTest, AnAccountChangeRunsAloneInItsPlaceInTheOrder) {
  QueueRig rig(32, 1 << 20);
  rig.submit("before");
  CommandQueue::Ticket brief = rig.queue.run_at_once();
  ASSERT_NE(brief, nullptr);
  rig.submit("logout", /*changes_account=*/true);
  rig.submit("after");
  EXPECT_EQ(rig.queue.run_at_once(), nullptr);
  EXPECT_NE(rig.queue.run_at_once(/*never_waits=*/true), nullptr);
  EXPECT_EQ(rig.running, std::deque<std::string>{"before"});

  rig.finish_one();
  EXPECT_TRUE(rig.running.empty()) << "started before the brief command answered";
  brief.reset();
  EXPECT_EQ(rig.running, std::deque<std::string>{"logout"});
  rig.submit("later");
  rig.finish_one();
  EXPECT_EQ(rig.running, (std::deque<std::string>{"after", "later"}));
  EXPECT_NE(rig.queue.run_at_once(), nullptr);
}

}  // namespace
}  // namespace pelmar::dev
