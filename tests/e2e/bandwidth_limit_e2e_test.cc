// Transfers under a bandwidth limit, end to end: pelmar-dev sends and receives through
// the real engines against the development service, whose HTTP server drops a
// connection that stays silent for 5 seconds, as object storage does. A limit must slow
// the streams down evenly, never leave one of them silent that long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_account.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/pattern_bytes.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = PelmarDevProcess::Clock;

class BandwidthLimitE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServiceProcess::start({"--account", std::string(kEmail) + ":" + kPassword});
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<DevServiceAdmin>(service_->port());
  }

  // A configuration folder whose saved settings limit one direction to `bps`.
  fs::path config_limited(const std::string& name, const char* key, std::uint64_t bps) {
    const fs::path config = dir_ / name;
    fs::create_directories(config);
    Json settings = {{"maxConcurrentDownloads", 5},
                     {"maxConcurrentUploads", 3},
                     {"downloadBandwidthLimitBps", nullptr},
                     {"uploadBandwidthLimitBps", nullptr}};
    settings[key] = bps;
    put_file(config / "transfer-settings.json", settings.dump(), 0600);
    return config;
  }

  // Runs pelmar-dev to its end; answers the last event's payload and the run's length.
  std::pair<Json, Clock::duration> run_to_end(std::vector<std::string> args) {
    const auto start = Clock::now();
    PelmarDevProcess run(std::move(args));
    const Json last = run.last_payload();
    EXPECT_EQ(run.wait(), 0) << last.dump();
    return {last, Clock::now() - start};
  }

  TempDir dir_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
};

// Three 8 MiB parts at 4 MiB/s: each part's stream gets about a third of the limit, so
// every part takes several seconds, and a stream left without bytes for 5 seconds would
// have its PUT refused. Then the same file comes back down under the same limit.
TEST_F(BandwidthLimitE2eTest, LimitedSendAndReceiveCompleteByteIdentical) {
  constexpr std::uint64_t kLimit = 4 * kMiB;
  constexpr std::uint64_t kSize = 24 * kMiB;
  // The bucket starts empty, so the limit alone keeps each run this long at least.
  constexpr auto kLeast = std::chrono::milliseconds(kSize * 1000 / kLimit * 9 / 10);
  const std::string bytes = pattern_bytes(kSize, 23);
  const fs::path source = dir_ / "limited.bin";
  put_file(source, bytes, 0644);
  const fs::path job = dir_ / "job.json";
  put_file(job, Json{{"paths", {source.string()}}, {"title", "e2e"}}.dump(), 0600);

  const auto [sent, send_time] = run_to_end(
      {"send", "--server", service_->base_url(), "--config-dir",
       config_limited("sender", "uploadBandwidthLimitBps", kLimit).string(), "--email", kEmail,
       "--password", kPassword, job.string()});
  ASSERT_EQ(sent.value("phase", ""), "done") << sent.dump();
  EXPECT_GE(send_time, kLeast);
  // One PUT per part: none was refused and sent again.
  EXPECT_EQ(admin_->requests_matching("PUT", "/storage/*"), 3u);

  admin_->reset();
  const fs::path dest = dir_ / "received";
  fs::create_directories(dest);
  const auto [received, receive_time] = run_to_end(
      {"receive", "--server", service_->base_url(), "--config-dir",
       config_limited("receiver", "downloadBandwidthLimitBps", kLimit).string(), "--dest",
       dest.string(), sent.value("slug", "")});
  ASSERT_EQ(received.value("phase", ""), "done") << received.dump();
  EXPECT_GE(receive_time, kLeast);
  EXPECT_EQ(admin_->requests_matching("GET", "/storage/*"), 1u);
  ASSERT_TRUE(fs::exists(dest / "limited.bin"));
  EXPECT_TRUE(read_file(dest / "limited.bin") == bytes);
}

}  // namespace
}  // namespace pelmar::core::testing
