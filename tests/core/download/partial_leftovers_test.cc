#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/crc32.h"
#include "core/download/partial_file_support.h"
#include "download/partial_file.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the partials' fixtures

// The temporary that a write of `record` killed before its rename leaves beside it.
std::string temp_of_record(const std::string& record, char digit = '0') {
  return "." + record + "." + std::string(8, digit) + "-4b1d-4c3a-9e57-2d6b0a9c1f33.tmp";
}

// A kill while a partial is being made leaves what can never be resumed: the new partial
// without its record (killed before the first record was written, or during that write,
// whose temporary then stays too), or a reused partial that keeps no chunk, emptied
// beside its record (killed between the emptying and the sizing). The next scan for the
// file removes all of it, once the partial's lock is its own; anything else stays.
TEST(PrepareDownloadPartial, TakesBackWhatAKillLeftWhileAPartialWasMade) {
  const std::string killed = download_piece("dl-0") + "p15916-" + crc32_hex(crc32_of("task-0"));
  const std::string nothing_kept = record_bytes({2, "f1", kSize, kChunk, {}});
  struct Case {
    const char* name;
    std::string partial;
    std::uint64_t size;
    std::optional<std::string> record;
    bool locked_elsewhere;
    bool removed;
  };
  const Case cases[] = {
      {"emptied beside a record that keeps nothing", killed + "-f1.part", 0, nothing_kept, false,
       true},
      {"emptied beside a record of chunks (a crash lost them)", killed + "-f1.part", 0,
       record_bytes(kCompatible), false, true},
      {"new, before its first record", killed + "-f1.part", 0, std::nullopt, false, true},
      {"sized, before its first record", killed + "-f1.part", kSize, std::nullopt, false, true},
      {"a random name, before its first record",
       killed + "-0f8c2a6e-4b1d-4c3a-9e57-2d6b0a9c1f33-f1.part", 0, std::nullopt, false, true},
      {"made by a process still running", killed + "-f1.part", 0, std::nullopt, true, false},
      {"no record, the older form of name", ".pelmar-f1.part", 0, std::nullopt, false, false},
      {"no record, a name never given", ".pelmar-a-f1.part", 0, std::nullopt, false, false},
      {"a record of another version of the file", killed + "-f1.part", 0,
       record_bytes({2, "f1", kSize + 1, kChunk, {}}), false, false},
      {"a record of another file", killed + "-f1.part", 0,
       record_bytes({2, "f2", kSize, kChunk, {}}), false, false},
      {"a record that is not JSON", killed + "-f1.part", 0, "garbage", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put_partial(dir / c.partial, c.record, c.size);
    put_file(dir / temp_of_record(download_resume_name(c.partial)), nothing_kept, 0600);
    std::optional<UniqueFd> lock;
    if (c.locked_elsewhere) lock = lock_elsewhere(dir / c.partial);
    const auto before = snapshot(dir.path());

    const PartialClaim claim = prepare_ok(dir.path());

    EXPECT_EQ(claim.path(), dir / fresh_name());
    auto after = snapshot(dir.path());
    after.erase(fresh_name());
    EXPECT_EQ(after, c.removed ? decltype(before){} : before);
  }
}

// Records are written only by the holder of their partial's lock, so the temporary of a
// killed write goes once the scan holds that lock (the partial it reuses) or the partial
// is gone, and stays while another holds it.
TEST(PrepareDownloadPartial, RemovesTheTemporariesOfKilledRecordWrites) {
  TempDir dir;
  const std::string compatible = record_bytes(kCompatible);
  put_partial(dir / ".pelmar-r-f1.part", compatible);
  put_partial(dir / ".pelmar-u-f1.part", compatible);
  set_mtime(dir / ".pelmar-u-f1.part", 2'000'000);  // the newer, but in use
  set_mtime(dir / ".pelmar-r-f1.part", 1'000'000);
  const UniqueFd in_use = lock_elsewhere(dir / ".pelmar-u-f1.part");
  put_file(dir / ".pelmar-g-f1.resume.json", compatible, 0600);  // a published partial's
  struct Entry {
    std::string name;
    bool stays;
  };
  const Entry temps[] = {
      {temp_of_record(".pelmar-r-f1.resume.json", '1'), false},
      {temp_of_record(".pelmar-r-f1.resume.json", '2'), false},
      {temp_of_record(".pelmar-u-f1.resume.json"), true},
      {temp_of_record(".pelmar-g-f1.resume.json"), false},
      {temp_of_record(".pelmar-h-f1.resume.json"), false},  // neither partial nor record
      {temp_of_record(".pelmar-x-f2.resume.json"), true},   // another file's
      {temp_of_record(".pelmar-r-f1.part"), true},          // no record's
      {"..pelmar-h-f1.resume.json.tmp", true},              // not named as a temporary
  };
  for (const Entry& e : temps) put_file(dir / e.name, "{", 0600);
  auto want = snapshot(dir.path());
  want.erase(".pelmar-g-f1.resume.json");
  for (const Entry& e : temps) {
    if (!e.stays) want.erase(e.name);
  }

  const PartialClaim claim = prepare_ok(dir.path());

  EXPECT_EQ(claim.path(), dir / ".pelmar-r-f1.part");
  EXPECT_EQ(snapshot(dir.path()), want);
}

}  // namespace
}  // namespace pelmar::core
