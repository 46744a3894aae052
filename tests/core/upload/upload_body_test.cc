#include "upload/upload_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "progress/progress_tracker.h"
#include "settings/transfer_limits.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::put_file;
using testing::TempDir;

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TransferSettings upload_limit(std::optional<std::uint64_t> bandwidth) {
  TransferSettings settings;
  settings.upload_bandwidth_limit_bps = bandwidth;
  return settings;
}

// A body over a file of `content`, on a virtual clock so bandwidth waits cost no time.
struct BodyFixture {
  BodyFixture(const std::string& content, std::uint64_t length,
              std::optional<std::uint64_t> bandwidth) {
    put_file(dir / "f.bin", content, 0644);
    auto clock = std::make_shared<ManualClock>();
    tracker = ProgressTracker::set_limits(
        ProgressTracker::create(make_progress_sink([](const ProgressEvent&) {}), "task", "upload",
                                length, 1, clock),
        std::make_shared<TransferLimits>(upload_limit(bandwidth), clock));
    body = std::make_unique<UploadBody>(
        UniqueFd(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC)), length, cancel, tracker,
        counters);
  }

  // Every piece until the end, by size, as the HTTP client asks for them with `room`
  // bytes of send buffer.
  std::vector<std::size_t> drain(std::string& sent, std::size_t room = 8u << 20) {
    std::vector<std::size_t> sizes;
    std::string buffer(room, '\0');
    for (;;) {
      const Result<std::size_t> piece = body->fill(buffer);
      EXPECT_TRUE(piece.ok()) << piece.error().debug();
      if (!piece.ok() || *piece == 0) return sizes;
      sizes.push_back(*piece);
      sent.append(buffer, 0, *piece);
    }
  }

  TempDir dir;
  CancelFlag cancel;
  std::shared_ptr<ProgressTracker> tracker;
  std::shared_ptr<UploadBodyCounters> counters = std::make_shared<UploadBodyCounters>();
  std::unique_ptr<UploadBody> body;
};

TEST(UploadBody, PiecesFollowTheBandwidthAndFeedTheCounters) {
  constexpr std::size_t k4MiB = 4u << 20;
  struct Case {
    const char* name;
    std::size_t length;
    std::optional<std::uint64_t> bandwidth;
    std::vector<std::size_t> want_pieces;
    std::size_t room = 8u << 20;  // the HTTP client's send buffer
  };
  const Case cases[] = {
      {"unlimited: 4 MiB pieces", 10u << 20, std::nullopt, {k4MiB, k4MiB, 2u << 20}},
      {"1,000 bytes per second: a tenth of a second's worth", 250, 1000, {100, 100, 50}},
      {"5 bytes per second: at least one byte", 3, 5, {1, 1, 1}},
      {"a limit beyond 40 MiB/s still sends 4 MiB at most",
       5u << 20,
       100u << 20,
       {k4MiB, 1u << 20}},
      {"a smaller send buffer bounds the pieces",
       5u << 20,
       std::nullopt,
       {2u << 20, 2u << 20, 1u << 20},
       2u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.length);
    BodyFixture f(content, c.length, c.bandwidth);
    std::string sent;
    EXPECT_EQ(f.drain(sent, c.room), c.want_pieces);
    EXPECT_TRUE(sent == content);
    EXPECT_EQ(f.counters->sent_bytes, c.length);
    EXPECT_EQ(f.counters->finish_checksum(), crc32_of(content));
    EXPECT_EQ(f.tracker->done_bytes(), c.length);
    // One step per piece, and one more for every 10 ms spent waiting for bandwidth: a
    // throttled upload never looks stalled to the response watchdog.
    if (c.bandwidth) {
      EXPECT_GT(f.counters->activity, c.want_pieces.size());
    } else {
      EXPECT_EQ(f.counters->activity, c.want_pieces.size());
    }
  }
}

TEST(UploadBody, EndsWhereTheSourceEndsEarly) {
  BodyFixture f("12345", 10, std::nullopt);
  std::string sent;
  EXPECT_EQ(f.drain(sent), std::vector<std::size_t>{5});
  EXPECT_EQ(f.counters->sent_bytes, 5u);
}

TEST(UploadBody, CancelFailsThePieceAndCountsNothing) {
  BodyFixture f("12345", 5, std::nullopt);
  f.cancel.cancel();
  char buffer[5];
  const Result<std::size_t> piece = f.body->fill(buffer);
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(piece.error(), CoreError::cancelled());
  EXPECT_EQ(f.counters->sent_bytes, 0u);
  EXPECT_EQ(f.tracker->done_bytes(), 0u);
}

}  // namespace
}  // namespace pelmar::core
