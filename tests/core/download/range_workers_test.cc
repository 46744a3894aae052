/*
 * Records chunks one after another into a single resume state and reads the file back after each
 * step. Every step builds on the chunks recorded before it, so the order of the table matters.
 */
#include "download/range_workers.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

TEST(RecordCompletedChunk, KeepsTheRecordInIndexOrderWithOneEntryPerChunk) {
  testing::TempDir dir;
  const PinnedDir folder = testing::pin_folder(dir.path());
  SharedResumeState resume{.folder = folder, .name = "f.resume.json", .mu = {}, .state = {}};
  resume.state.file_key = "k";
  resume.state.file_size = 100;
  resume.state.chunk_size = 10;

  struct Step {
    DownloadResumeChunk chunk;
    std::vector<std::uint64_t> want;
  };
  // 7 goes into an empty record, 3 before it and 5 between the two, so appending alone would fail
  // at the second step.
  const Step steps[] = {
      {{7, 0x77, 10}, {7}},
      {{3, 0x33, 10}, {3, 7}},
      {{5, 0x55, 10}, {3, 5, 7}},
      {{3, 0x99, 10}, {3, 5, 7}},  // fetched again: replaces the entry
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.chunk.index);
    ASSERT_TRUE(record_completed_chunk(resume, step.chunk).ok());
    const auto written = load_download_resume_state(folder, resume.name);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, resume.state);
    std::vector<std::uint64_t> indexes;
    for (const DownloadResumeChunk& chunk : written->completed) indexes.push_back(chunk.index);
    EXPECT_EQ(indexes, step.want);
  }
  // Index 3 sorts first, so this is the entry whose sum went from 0x33 to 0x99. The index lists
  // would look the same had the old sum been kept.
  EXPECT_EQ(resume.state.completed.front().crc32, 0x99u);
}

}  // namespace
}  // namespace pelmar::core
