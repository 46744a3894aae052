#include "base/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/thread_start_failure.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

TEST(RunGuardedTest, MapsEveryWayABodyEnds) {
  struct Case {
    const char* name;
    std::function<Result<int>()> body;
    Result<int> want;
  };
  const Case cases[] = {
      {"value", [] { return Result<int>(7); }, 7},
      {"error passes unchanged", [] { return Result<int>(CoreError::network("reset")); },
       CoreError::network("reset")},
      {"std exception", []() -> Result<int> { throw std::runtime_error("boom"); },
       CoreError::other("x task panicked: boom")},
      {"anything else thrown", []() -> Result<int> { throw 42; },
       CoreError::other("x task panicked: unknown exception")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<int> got = run_guarded("x", c.body);
    ASSERT_EQ(got.ok(), c.want.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST(RunGuardedTest, PlainReturnTypesAreWrapped) {
  const Result<std::string> text = run_guarded("x", [] { return std::string("hi"); });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hi");

  bool ran = false;
  EXPECT_TRUE(run_guarded("x", [&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
}

TEST(TaskTest, JoinGivesTheBodysResult) {
  Task task("sum", [] { return 2 + 3; });
  const Result<int> sum = task.join();
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 5);

  Task failing("scan", []() -> Status { return CoreError::io("gone"); });
  const Status status = failing.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), CoreError::io("gone"));
}

TEST(TaskTest, ExceptionOnTheWorkerBecomesAnError) {
  Task task("x", []() -> Result<int> { throw std::runtime_error("boom"); });
  const Result<int> got = task.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), CoreError::other("x task panicked: boom"));
}

TEST(TaskTest, MovedTaskStillDeliversItsResult) {
  std::latch gate(1);
  Task<int> original("late", [&gate] {
    gate.wait();
    return 9;
  });
  Task<int> moved(std::move(original));
  gate.count_down();
  const Result<int> got = moved.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 9);
}

TEST(JoinSetTest, ResultsComeInCompletionOrder) {
  JoinSet<int> set;
  std::vector<std::unique_ptr<std::latch>> gates;
  for (int id = 0; id < 3; ++id) {
    gates.push_back(std::make_unique<std::latch>(1));
    ASSERT_TRUE(set.spawn("step",
                          [gate = gates.back().get(), id] {
                            gate->wait();
                            return id;
                          })
                    .ok());
  }
  EXPECT_EQ(set.size(), 3u);

  // Each body may finish only after the previous one has been joined, so the order
  // seen is exactly the release order.
  for (int id : {2, 0, 1}) {
    SCOPED_TRACE(id);
    gates[id]->count_down();
    auto next = set.join_next();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->ok());
    EXPECT_EQ(**next, id);
  }
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(JoinSetTest, JoinAllCollectsFailuresBesideSuccesses) {
  JoinSet<void> set;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(set.spawn("ok", [&ran] { ++ran; }).ok());
  ASSERT_TRUE(set.spawn("part",
                        [&ran]() -> Status {
                          ++ran;
                          throw std::runtime_error("bad part");
                        })
                  .ok());
  ASSERT_TRUE(set.spawn("io",
                        [&ran]() -> Status {
                          ++ran;
                          return CoreError::io("disk");
                        })
                  .ok());

  const std::vector<Status> all = set.join_all();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> failures;
  for (const Status& s : all) {
    if (!s.ok()) failures.push_back(describe_error(s.error()));
  }
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"io error: disk", "part task panicked: bad part"}));
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(set.empty());
}

TEST(JoinSetTest, DestructionWaitsForRunningBodies) {
  std::atomic<int> finished = 0;
  std::latch gate(1);
  {
    JoinSet<void> set;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(set.spawn("slow",
                            [&] {
                              gate.wait();
                              ++finished;
                            })
                      .ok());
    }
    // One result taken, the rest left to the destructor.
    gate.count_down();
    ASSERT_TRUE(set.join_next().has_value());
  }
  EXPECT_EQ(finished, 4);
}

// What a body's captures do as they go runs on its thread after the body has handed in
// its result (a command's answer that starts the next command, say): a join of finished
// threads made there leaves its own thread for later instead of joining itself.
TEST(JoinSetTest, AJoinOfFinishedThreadsFromAFinishedBodysOwnThreadLeavesItOut) {
  JoinSet<void> set;
  std::optional<std::string> thrown;
  std::latch joined(1);
  auto on_release = std::shared_ptr<void>(nullptr, [&](void*) {
    try {
      set.join_finished();
    } catch (const std::system_error& e) {
      thrown = e.what();
    }
    joined.count_down();
  });
  ASSERT_TRUE(set.spawn("answered", [on_release = std::move(on_release)] {}).ok());
  joined.wait();
  EXPECT_FALSE(thrown) << *thrown;
  // The owner's next join takes it.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        set.join_finished();
        return set.empty();
      },
      std::chrono::seconds(30), "the finished thread to be joined"));
}

// A reaper joins each thread as its body ends, with no call of the owner's, and stops
// when asked.
TEST(JoinSetTest, AReaperJoinsEachThreadAsItsBodyEnds) {
  JoinSet<int> set;
  std::jthread reaper([&set](std::stop_token stop) { set.reap_until(stop); });
  std::latch gate(1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(set.spawn("step",
                          [&gate, i] {
                            gate.wait();
                            return i;
                          })
                    .ok());
  }
  EXPECT_EQ(set.size(), 8u);
  gate.count_down();
  EXPECT_TRUE(testing::wait_until([&] { return set.empty(); }, std::chrono::seconds(30),
                                  "every finished thread to be joined"));
}

// A body whose thread cannot start is never run; the start error comes back at once,
// for owners that answer for the body, and again from join_next().
TEST(JoinSetTest, AThreadThatCannotStartAnswersItsError) {
  std::atomic<int> ran = 0;
  JoinSet<void> set;
  Status started = ok_status();
  {
    const testing::ScopedThreadStartFailure no_threads;
    started = set.spawn("step", [&ran] { ++ran; });
  }
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().text().starts_with("step task failed to start: "))
      << started.error().text();
  auto next = set.join_next();
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->ok());
  EXPECT_EQ(next->error(), started.error());
  EXPECT_EQ(ran, 0);

  // Threads start again once the address space is there.
  ASSERT_TRUE(set.spawn("step", [&ran] { ++ran; }).ok());
  set.join_all();
  EXPECT_EQ(ran, 1);
}

// Every index runs once on no more threads than the crew; a body that throws ends only
// its own thread, which is reported, and the others take the indexes it left.
TEST(ForEachIndexOnThreadsTest, RunsEveryIndexOnceOnTheCrewAndReportsAThreadThatThrew) {
  constexpr std::size_t kCount = 200;
  constexpr std::size_t kCrew = 4;
  constexpr std::size_t kThrowing = 7;
  std::vector<std::atomic<int>> runs(kCount);
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::vector<CoreError> failed;
  for_each_index_on_threads(
      "item", kCount, kCrew,
      [&](std::size_t index) {
        const int now = ++running;
        int most = most_running.load();
        while (now > most && !most_running.compare_exchange_weak(most, now)) {
        }
        ++runs[index];
        --running;
        if (index == kThrowing) throw std::runtime_error("boom");
      },
      [&](CoreError error) { failed.push_back(std::move(error)); });
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i], 1) << i;
  EXPECT_LE(most_running, static_cast<int>(kCrew));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text(), "item task panicked: boom");
}

}  // namespace
}  // namespace pelmar::core
