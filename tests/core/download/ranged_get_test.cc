/*
 * Checks how one chunk of a download is cut, fetched, verified and written. The first tests give
 * the span and Content-Range functions plain values; the others run get_download_range against the
 * development service, which is told beforehand how to spoil its answers. Each of those compares
 * the returned result with what reached the partial file, the tracker's byte count and the number
 * of requests the service saw. Those counts depend on when the service was last reset, while the
 * tracker runs on through a whole test.
 */
#include "download/ranged_get.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "base/crc32.h"
#include "base/unique_fd.h"
#include "core/download/range_transfer_support.h"
#include "settings/transfer_limits.h"
#include "support/pattern_bytes.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::RangeTransferTest;

// The same failure; for storage refusals the same status and code (the body that storage
// sends with a refusal is its own business).
void expect_same_failure(const CoreError& got, const CoreError& want) {
  if (want.is(CoreError::Kind::Api)) {
    EXPECT_TRUE(got.is(CoreError::Kind::Api)) << got.debug();
    EXPECT_EQ(got.status(), want.status());
    EXPECT_EQ(got.code(), want.code());
  } else {
    EXPECT_EQ(got, want) << got.debug();
  }
}

TEST(DownloadChunkSpan, CutsTheFileAndRefusesImpossibleChunks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t index, chunk_size, file_size;
    std::optional<ChunkSpan> want;
    const char* error;
  };
  // Both ends of a span are inclusive, so 25 bytes in chunks of 10 end with 20 to 24. In the
  // saturating case chunk 1 starts at kMax - 1 and its end would pass 64 bits, so it is cut to the
  // last byte of the file. In the overflowing case the chunk size is 2^63, and twice that no
  // longer fits. Chunk 3 of the small file would start at 30, past its 25 bytes.
  const Case cases[] = {
      {"first chunk", 0, 10, 25, ChunkSpan{0, 9}, ""},
      {"short last chunk", 2, 10, 25, ChunkSpan{20, 24}, ""},
      {"one chunk for the whole file", 0, 25, 25, ChunkSpan{0, 24}, ""},
      {"end saturates", 1, kMax - 1, kMax, ChunkSpan{kMax - 1, kMax - 1}, ""},
      {"offset overflows", 2, kMax / 2 + 1, kMax, std::nullopt, "download range offset overflow"},
      {"empty file", 0, 10, 0, std::nullopt, "download range is empty"},
      {"past the end", 3, 10, 25, std::nullopt, "download range is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ChunkSpan> span = download_chunk_span(c.index, c.chunk_size, c.file_size);
    if (c.want) {
      ASSERT_TRUE(span.ok()) << span.error().debug();
      EXPECT_EQ(span->first, c.want->first);
      EXPECT_EQ(span->last, c.want->last);
    } else {
      ASSERT_FALSE(span.ok());
      EXPECT_EQ(span.error(), CoreError::other(c.error));
    }
  }
}

TEST(ContentRange, AcceptsOnlyTheRequestedRangeOfTheWholeFile) {
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    bool want;
  };
  // The request behind these answers is for bytes 20 to 24 of 25, the short last chunk. Spaces and
  // tabs may stand around the two words, but a carriage return is no blank. The last byte is
  // inclusive, so "20-25/25" names a byte the file lacks, and the total in the "too large" case is
  // 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {"exact", "bytes 20-24/25", true},
      {"unit in capitals", "BYTES 20-24/25", true},
      {"blanks around and between", " \tbytes \t 20-24/25\t ", true},
      {"plus signs", "bytes +20-+24/+25", true},
      {"missing", std::nullopt, false},
      {"unknown total", "bytes 20-24/*", false},
      {"last byte is the size", "bytes 20-25/25", false},
      {"other first byte", "bytes 19-24/25", false},
      {"other total", "bytes 20-24/26", false},
      {"third word", "bytes 20-24/25 extra", false},
      {"other unit", "items 20-24/25", false},
      {"no slash", "bytes 20-24", false},
      {"no dash", "bytes 20/25", false},
      {"unit glued to range", "bytes=20-24/25", false},
      {"control character", "bytes 20-24/25\r", false},
      {"negative", "bytes -20-24/25", false},
      {"two plus signs", "bytes ++20-24/25", false},
      {"too large", "bytes 20-24/18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_range_matches(c.header, 20, 24, 25), c.want);
  }
}

// A partial of the test file's size, filled with dots.
class RangedGetTest : public RangeTransferTest {
 protected:
  void SetUp() override {
    RangeTransferTest::SetUp();
    open_download();
    partial_path_ = dest_ / "partial";
    partial_ = UniqueFd(::open(partial_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(partial_.valid());
    // No dot occurs in kContent, so a byte that was never written, or was written at the wrong
    // offset, shows in the comparison.
    const std::string dots(kContent.size(), '.');
    ASSERT_EQ(::pwrite(partial_.get(), dots.data(), dots.size(), 0),
              static_cast<ssize_t>(dots.size()));
  }

  // Calls within one test share the holder, gate and tracker, so renewed URLs and counted bytes
  // carry over from one fetch to the next.
  Result<RangeResult> get(std::uint64_t index, std::uint64_t chunk_size = kChunk) {
    return get_download_range(context(partial_.get(), chunk_size, cancel_),
                              current_download_url(*holder_, 0), index);
  }

  std::string partial_bytes() const { return testing::read_file(partial_path_); }

  CancelFlag cancel_;
  std::filesystem::path partial_path_;
  UniqueFd partial_;
};

TEST_F(RangedGetTest, WritesTheChunkAtItsOffsetAndSumsIt) {
  const Result<RangeResult> result = get(2);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_FALSE(result->whole_file);
  EXPECT_EQ(result->len, 5u);
  EXPECT_EQ(result->crc32, crc32_of("uvwxy"));
  // Chunk 2 starts at 2 * 10 = 20, so twenty dots must survive in front of its five bytes.
  EXPECT_EQ(partial_bytes(), "....................uvwxy");
  EXPECT_EQ(tracker_->done_bytes(), 5u);
  EXPECT_EQ(storage_gets(), 1u);
}

TEST_F(RangedGetTest, WholeFileAnswersAreAcceptedOnlyFromTheFirstByte) {
  add_get_fault({{"ignoreRangeFrom", 0}, {"times", -1}});

  SCOPED_TRACE("a file of one chunk");
  Result<RangeResult> single = get(0, kContent.size());
  ASSERT_TRUE(single.ok()) << single.error().debug();
  // With a chunk of 25 bytes the whole file is exactly what was asked for, so it counts as an
  // ordinary chunk.
  EXPECT_FALSE(single->whole_file);
  EXPECT_EQ(single->len, kContent.size());

  SCOPED_TRACE("chunk 0 of three");
  // Empties the partial, so that the bytes of the first fetch cannot pass for those of the second.
  ASSERT_EQ(::ftruncate(partial_.get(), 0), 0);
  Result<RangeResult> whole = get(0);
  ASSERT_TRUE(whole.ok()) << whole.error().debug();
  // The flag and a length of 25 instead of 10 are how a caller learns that chunks 1 and 2 have
  // arrived too.
  EXPECT_TRUE(whole->whole_file);
  EXPECT_EQ(whole->len, kContent.size());
  EXPECT_EQ(whole->crc32, crc32_of(kContent));
  EXPECT_EQ(partial_bytes(), kContent);

  SCOPED_TRACE("chunk 1 of three");
  // The reset sets the GET count back for the check below but drops the fault as well, so the
  // fault is added again.
  admin().reset();
  add_get_fault({{"ignoreRangeFrom", 0}, {"times", -1}});
  Result<RangeResult> middle = get(1);
  ASSERT_FALSE(middle.ok());
  EXPECT_EQ(middle.error(), CoreError::other("server ignored Range request mid-file"));
  EXPECT_EQ(storage_gets(), 1u);
}

TEST_F(RangedGetTest, FaultyAnswersFailOrRetryAsTheyShould) {
  struct Case {
    const char* name;
    Json fault;
    std::optional<CoreError> want;  // none: the chunk arrives in the end
    // One GET means the failure is final at once, two that a single retry helped, and five that
    // every permitted attempt failed.
    std::uint64_t gets;
  };
  const Case cases[] = {
      {"a byte too many", {{"bodyDelta", 1}},
       CoreError::other("server sent more bytes than expected"), 1},
      {"a byte short every time", {{"bodyDelta", -1}, {"times", -1}},
       CoreError::network("truncated response: got 9 of 10 bytes"), 5},
      {"a byte short once", {{"bodyDelta", -1}}, std::nullopt, 2},
      {"wrong Content-Range", {{"headers", {{"Content-Range", "bytes 10-19/*"}}}},
       CoreError::other("download response carried an invalid Content-Range"), 1},
      {"missing object", {{"status", 404}}, CoreError::api(404, "DOWNLOAD_HTTP_404", ""), 1},
      {"storage busy once", {{"status", 503}, {"body", ""}}, std::nullopt, 2},
      {"other success status", {{"status", 204}, {"body", ""}},
       CoreError::other("unexpected download response status 204 No Content"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a fault with "times" of -1 would still spoil the cases after it.
    admin().reset();
    add_get_fault(c.fault);
    // The tracker is not reset between cases, so each one is measured from where the last one left
    // it.
    const std::uint64_t done_before = tracker_->done_bytes();
    const Result<RangeResult> result = get(1);
    EXPECT_EQ(storage_gets(), c.gets);
    if (c.want) {
      ASSERT_FALSE(result.ok());
      expect_same_failure(result.error(), *c.want);
      // Bytes of failed attempts are taken back.
      EXPECT_EQ(tracker_->done_bytes(), done_before);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().debug();
      EXPECT_EQ(result->crc32, crc32_of("klmnopqrst"));
      // Exactly 10 even when the first attempt came a byte short: its 9 bytes are taken back
      // before the retry counts its own.
      EXPECT_EQ(tracker_->done_bytes(), done_before + 10);
    }
  }
}

TEST_F(RangedGetTest, ExpiredUrlIsRenewedOnceAndTheFreshOneUsed) {
  admin().post("/__dev/urls/expire", Json::object());
  const Result<RangeResult> result = get(0);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(result->crc32, crc32_of("abcdefghij"));
  EXPECT_EQ(renewals(), 1u);
  // One GET refused with the expired URL and one served with the new URL.
  EXPECT_EQ(storage_gets(), 2u);
}

TEST_F(RangedGetTest, RefusedOnEveryAttemptRenewsOutsideTheQuietPeriodAndGivesUp) {
  // The fault refuses fresh URLs as well, so the renewals succeed but never help.
  add_get_fault({{"status", 403}, {"times", -1}});
  const Result<RangeResult> result = get(0);
  ASSERT_FALSE(result.ok());
  expect_same_failure(result.error(), CoreError::api(403, "DOWNLOAD_HTTP_403", ""));
  // Five attempts are the limit, and the fifth refusal brings no renewal, as no attempt is left to
  // use it.
  EXPECT_EQ(storage_gets(), 5u);
  // Renewals after attempts 1 and 4; those after attempts 2 and 3 fall within 5 s of
  // the first (back-offs of about 1 and 2 s).
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(RangedGetTest, FailedRenewalEndsTheFetch) {
  add_get_fault({{"status", 403}, {"times", -1}});
  // Expires the download itself, so the renewal that the first 403 calls for is refused too.
  admin().post("/__dev/downloads/expire", {{"downloadId", download_id_}});
  const Result<RangeResult> result = get(0);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(CoreError::Kind::Api)) << result.error().debug();
  // A status other than 403 shows that the renewal's own failure is reported, not the storage
  // refusal that led to it.
  EXPECT_NE(result.error().status(), 403);
  EXPECT_EQ(storage_gets(), 1u);
}

TEST_F(RangedGetTest, CancelEndsAWaitForWithheldHeaders) {
  // Ten minutes without headers, so the fetch can only end in time through the cancel.
  add_get_fault({{"delayMs", 600000}});
  std::optional<Result<RangeResult>> result;
  std::thread fetch([&] { result = get(0); });
  // Waits until the request is out, so that the cancel meets a fetch already waiting for headers.
  // This must not be an ASSERT: returning here would destroy a joinable thread and end the
  // program.
  EXPECT_TRUE(wait_for_storage_gets(1));
  cancel_.cancel();
  fetch.join();
  admin().reset();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), CoreError::cancelled());
}

// Under a download limit each read waits for its bandwidth before the next is taken, so
// the pieces handed on stay small (a slow limit is then kept smoothly, and the storage
// keeps hearing from the connection). Each piece that waits long enough shows as one
// step of the progress events, the steps of shorter ones adding up to what passes in
// an event's 150 ms.
TEST_F(RangeTransferTest, UnderADownloadLimitPiecesStaySmall) {
  constexpr std::uint64_t kSize = 1u << 20;
  constexpr std::uint64_t kBandwidth = 16u << 10;  // 2.4 KiB in 150 ms
  open_download(testing::pattern_bytes(kSize, 7));
  apply_direction_limits(*client().shared_limits()->download(), 8, kBandwidth);
  testing::TempDir dir;
  const UniqueFd partial{::open((dir / "partial").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_TRUE(partial.valid());
  ASSERT_EQ(::ftruncate(partial.get(), kSize), 0);

  CancelFlag cancel;
  // The whole file is one chunk, so the steps measured below come from the pieces within a fetch,
  // not from chunk borders.
  const Result<RangeResult> result = get_download_range(context(partial.get(), kSize, cancel),
                                                        current_download_url(*holder_, 0), 0);
  ASSERT_TRUE(result.ok()) << result.error().debug();
  EXPECT_EQ(result->len, kSize);
  // The last pieces may pass within an event's 150 ms: a forced event shows them.
  tracker_->publish("transferring", /*force=*/true);

  std::uint64_t done = 0;
  std::uint64_t largest_step = 0;
  for (const ProgressEvent& event : log_.events()) {
    // The counts are running totals, so a step is the difference from the event before. The
    // subtraction is unsigned: a total that fell would wrap to a huge step and fail the check.
    largest_step = std::max(largest_step, event.done_bytes - done);
    done = event.done_bytes;
  }
  EXPECT_EQ(done, kSize);
  // 40 KiB is 2.5 seconds' worth at 16 KiB/s, which leaves room for several small pieces in one
  // event but not for one large read.
  EXPECT_LE(largest_step, 40u << 10);
}

}  // namespace
}  // namespace pelmar::core
