#include "upload/journal_sync_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

std::shared_ptr<const UniqueFd> no_fd() { return std::make_shared<const UniqueFd>(); }

// Lines written while a sync runs are not covered by it: they share the one sync that
// follows, whoever of them leads it.
TEST(JournalSyncGroup, AppendsDuringASyncShareTheNextOne) {
  JournalSyncGroup group;
  std::atomic<int> syncs = 0;
  std::latch release(1);
  const JournalSyncGroup::SyncFn sync = [&](const UniqueFd&) {
    if (++syncs == 1) release.wait();
    return ok_status();
  };

  const std::uint64_t first = group.wrote(no_fd());
  std::jthread leader([&] { EXPECT_TRUE(group.wait_synced(first, sync).ok()); });
  ASSERT_TRUE(wait_until([&] { return syncs.load() == 1; }, 30s, "the first sync to begin"));

  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t ticket = group.wrote(no_fd());
    waiters.emplace_back([&, ticket] { EXPECT_TRUE(group.wait_synced(ticket, sync).ok()); });
  }
  release.count_down();
  waiters.clear();
  leader.join();

  EXPECT_EQ(syncs.load(), 2);
}

// A failed sync answers its error to every line it covered, also after a later sync
// of the same journal succeeded; lines written after it get a sync of their own.
TEST(JournalSyncGroup, AFailedSyncFailsEveryLineItCovered) {
  JournalSyncGroup group;
  int syncs = 0;
  const JournalSyncGroup::SyncFn sync = [&](const UniqueFd&) -> Status {
    if (++syncs == 1) return CoreError::io("Input/output error (os error 5)");
    return ok_status();
  };
  const std::uint64_t first = group.wrote(no_fd());
  const std::uint64_t second = group.wrote(no_fd());

  const Status failed = group.wait_synced(first, sync);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Input/output error (os error 5)");
  EXPECT_FALSE(group.wait_synced(second, sync).ok());  // covered: no new sync
  EXPECT_EQ(syncs, 1);

  const std::uint64_t third = group.wrote(no_fd());
  EXPECT_TRUE(group.wait_synced(third, sync).ok());
  EXPECT_EQ(syncs, 2);
  EXPECT_FALSE(group.wait_synced(second, sync).ok());
}

// A sync that throws still ends for everyone waiting on it.
TEST(JournalSyncGroup, AnEscapedExceptionEndsTheSync) {
  JournalSyncGroup group;
  const std::uint64_t ticket = group.wrote(no_fd());
  const Status thrown = group.wait_synced(
      ticket, [](const UniqueFd&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "upload journal task panicked: boom");
  const std::uint64_t next = group.wrote(no_fd());
  EXPECT_TRUE(group.wait_synced(next, [](const UniqueFd&) { return ok_status(); }).ok());
}

}  // namespace
}  // namespace pelmar::core
