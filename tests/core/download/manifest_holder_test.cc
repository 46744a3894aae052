/*
 * Checks how fresh URLs get into a manifest that running downloads share. replace_manifest_urls is
 * first tried alone on hand-built lists: it pairs files by identity and applies an answer
 * completely or not at all. RenewalTest then drives renew_download_manifest against the fixture's
 * test server, with one holder and one gate shared by all threads of a test. Its clock moves only
 * when a test advances it, and renewals() counts the requests, which tells a fetch from a skipped
 * call.
 */
#include "download/manifest_holder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/download/range_transfer_support.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using testing::RangeTransferTest;

// The old URL ends in the size, so files of different sizes in a list start with different URLs.
// range_supported is true so that the false set by renewed() would show if it were copied.
ManifestFile with_id(std::string id, std::string name, std::uint64_t size) {
  ManifestFile file;
  file.file_id = std::move(id);
  file.file_name = std::move(name);
  file.size_bytes = size;
  file.url = "https://storage.test/old-" + std::to_string(size);
  file.range_supported = true;
  return file;
}

// Resets the id because an empty string would still be an id. The checksum is the same for each
// file made here, so only name and size tell such files apart.
ManifestFile without_id(std::string name, std::uint64_t size) {
  ManifestFile file = with_id("", std::move(name), size);
  file.file_id.reset();
  file.crc32 = "0a1b2c3d";
  return file;
}

// Changes a copy, so the held file passed in keeps its old values for later comparison.
ManifestFile renewed(ManifestFile file, std::string url) {
  file.url = std::move(url);
  file.expires_at = "2030-01-01T00:00:00Z";
  file.range_supported = false;  // never taken over: only URL and expiry are
  return file;
}

TEST(ReplaceManifestUrls, MatchesFilesByIdentityAndTakesOnlyUrlAndExpiry) {
  const std::vector<ManifestFile> held = {with_id("A", "a.txt", 1), with_id("B", "b.txt", 2),
                                          without_id("c.txt", 3)};
  ManifestHolder holder(held, MonoTime(1s));
  // The answer is in reverse order, so pairing by position would give a.txt the URL of c.txt.
  // c.txt has no id and must be found by its other fields.
  const std::vector<ManifestFile> answer = {renewed(held[2], "https://storage.test/new-c"),
                                            renewed(held[1], "https://storage.test/new-b"),
                                            renewed(held[0], "https://storage.test/new-a")};
  ASSERT_TRUE(replace_manifest_urls(holder, answer, MonoTime(9s)).ok());

  EXPECT_EQ(holder.fetched_at(), MonoTime(9s));
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(held[i].file_name);
    // Starts from the held file and changes just the URL and expiry, so the comparison also fails
    // if range_supported was taken over.
    ManifestFile want = held[i];
    want.url = "https://storage.test/new-" + std::string(1, want.file_name[0]);
    want.expires_at = "2030-01-01T00:00:00Z";
    EXPECT_EQ(holder.file(i), want);
    EXPECT_EQ(current_download_url(holder, i), want.url);
  }
}

TEST(ReplaceManifestUrls, RefusesAnswersThatNoLongerDescribeTheSameFiles) {
  struct Case {
    const char* name;
    std::vector<ManifestFile> held;
    std::vector<ManifestFile> answer;
    std::string error;
  };
  const ManifestFile a = with_id("A", "a.txt", 1);
  const ManifestFile b = with_id("B", "b.txt", 2);
  const ManifestFile twin = without_id("same.txt", 5);
  ManifestFile a_resized = a;
  a_resized.size_bytes = 10;
  ManifestFile a_renamed = a;
  a_renamed.file_name = "other.txt";
  ManifestFile a_without_id = a;
  a_without_id.file_id.reset();
  // Three checks are told apart by their messages: the number of files, exactly one match for each
  // held file, and an unchanged name and size behind that match. An id that is lost counts as no
  // match even though name and size still agree. The last two cases put the good file first, so
  // the failure comes after one file has already passed.
  const Case cases[] = {
      {"one file more",
       {a, b},
       {a, b, with_id("C", "c.txt", 3)},
       "renewed download manifest changed its file list"},
      {"one file less", {a, b}, {a}, "renewed download manifest changed its file list"},
      {"twins without id",
       {twin, twin},
       {twin, twin},
       "renewed manifest did not uniquely preserve file same.txt"},
      {"an id given twice",
       {a, b},
       {a, a},
       "renewed manifest did not uniquely preserve file a.txt"},
      {"an id lost",
       {a, b},
       {a_without_id, b},
       "renewed manifest did not uniquely preserve file a.txt"},
      {"size changed under the same id",
       {a, b},
       {a_resized, b},
       "renewed manifest changed file identity for a.txt"},
      {"name changed under the same id",
       {a, b},
       {b, a_renamed},
       "renewed manifest changed file identity for a.txt"},
      {"the first file kept, the second resized",
       {b, a},
       {b, a_resized},
       "renewed manifest changed file identity for a.txt"},
      {"the first file kept, the second lost",
       {b, a},
       {b, a_without_id},
       "renewed manifest did not uniquely preserve file a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestHolder holder(c.held, MonoTime(1s));
    std::vector<ManifestFile> answer;
    // Gives each answered file a new URL and expiry, so an update applied before the failure would
    // show in the comparison with the held list.
    for (const ManifestFile& file : c.answer) answer.push_back(renewed(file, "https://new"));
    const Status status = replace_manifest_urls(holder, answer, MonoTime(9s));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), CoreError::other(c.error)) << status.error().debug();
    // Nothing changed, not even the files checked before the failing one: the old URLs
    // stay in use.
    EXPECT_EQ(holder.fetched_at(), MonoTime(1s));
    for (std::size_t i = 0; i < c.held.size(); ++i) EXPECT_EQ(holder.file(i), c.held[i]);
  }
}

class RenewalTest : public RangeTransferTest {
 protected:
  // Opens the download after the base set-up, so each test body starts with the holder and gate
  // that renew() dereferences.
  void SetUp() override {
    RangeTransferTest::SetUp();
    open_download();
  }

  // Names no outdated fetch time, so whether a call fetches is up to the force flag and the gate.
  Status renew(bool force) {
    return renew_download_manifest(client(), CancelFlag(), download_id_, *holder_, *gate_, force);
  }
};

TEST_F(RenewalTest, ABurstOfRefusalsRenewsOnceAndEveryoneTakesTheNewUrls) {
  admin().post("/__dev/urls/expire", Json::object());
  const std::string old_url = current_download_url(*holder_, 0);
  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // slot through a reference without a lock.
  std::vector<std::optional<Status>> outcomes(10);
  {
    // The jthreads join at the end of this block, so the outcomes are complete before they are
    // read.
    std::vector<std::jthread> workers;
    for (auto& outcome : outcomes) workers.emplace_back([&] { outcome = renew(false); });
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome->ok()) << outcome->error().debug();
  EXPECT_EQ(renewals(), 1u);
  EXPECT_NE(current_download_url(*holder_, 0), old_url);
  EXPECT_EQ(holder_->fetched_at(), clock().now());

  SCOPED_TRACE("a forced renewal 1 s later still fetches");
  clock().advance(1s);
  ASSERT_TRUE(renew(true).ok());
  EXPECT_EQ(renewals(), 2u);
  SCOPED_TRACE("an unforced one 4.9 s after that does not");
  // This is 5.9 s after the first renewal but 4.9 s after the forced one.
  clock().advance(4900ms);
  ASSERT_TRUE(renew(false).ok());
  EXPECT_EQ(renewals(), 2u);
}

// Jobs that all find the list too old at once wait for the gate in turn; the first
// renews it, and the others, whose old list is gone by then, fetch nothing.
TEST_F(RenewalTest, JobsThatFoundTheSameListOldRenewItOnce) {
  clock().advance(721s);
  // Read once before the threads start, so all five jobs carry the same time, even those that run
  // after the first has renewed the list.
  const MonoTime stale = holder_->fetched_at();
  std::vector<std::optional<Status>> outcomes(5);
  {
    std::vector<std::jthread> jobs;
    for (auto& outcome : outcomes) {
      jobs.emplace_back([&] {
        // Force alone would fetch five times. The stale time limits it: once the holder's fetch
        // time has moved past it, the call succeeds without a request.
        outcome = renew_download_manifest(client(), CancelFlag(), download_id_, *holder_, *gate_,
                                          /*force=*/true, stale);
      });
    }
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome->ok()) << outcome->error().debug();
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(holder_->fetched_at(), clock().now());

  SCOPED_TRACE("a job that finds the renewed list old in turn renews it again");
  clock().advance(1s);
  // Passes the holder's present fetch time, so the list it calls old is still the one held, and
  // the call fetches although the last renewal was 1 s ago.
  ASSERT_TRUE(renew_download_manifest(client(), CancelFlag(), download_id_, *holder_, *gate_,
                                      /*force=*/true, holder_->fetched_at())
                  .ok());
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(RenewalTest, AFailedRenewalLeavesTheGateWhereItWas) {
  // Expires the download itself and not just its URLs, so the renewal request fails.
  admin().post("/__dev/downloads/expire", {{"downloadId", download_id_}});
  const std::string old_url = current_download_url(*holder_, 0);
  const MonoTime fetched = holder_->fetched_at();
  ASSERT_FALSE(renew(false).ok());
  // Not skipped on account of the failed one.
  ASSERT_FALSE(renew(false).ok());
  // Failed requests are counted too. The clock did not move between the two calls, so after a
  // success the second would have been skipped.
  EXPECT_EQ(renewals(), 2u);
  EXPECT_EQ(current_download_url(*holder_, 0), old_url);
  EXPECT_EQ(holder_->fetched_at(), fetched);
}

}  // namespace
}  // namespace pelmar::core
