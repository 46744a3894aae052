/*
 * Follows transfer settings from text to limits in force: normalising, parsing, writing, loading
 * and saving, then applying them to live limiters. Parsing reports values as given and refuses
 * malformed records, while loading normalises what it parsed and turns a failure into the
 * defaults. Saving and applying normalises first, writes the file next and changes the limits only
 * if the write succeeded. Tests that touch the disk each use their own temporary directory, and
 * the limiters run on a manual clock, so waits pass in virtual time.
 */
#include "settings/transfer_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "settings/transfer_limits.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

// The largest bandwidth that normalisation keeps: 20'000'000'000 and UINT64_MAX both come down to
// it. It does not fit in 32 bits, so bandwidths need a 64-bit type throughout.
constexpr std::uint64_t kCap = 10'485'760'000;

// Compared byte for byte with the saved file, so the two-space indent, the key order and the
// absence of a final newline all matter.
constexpr char kDefaultFileText[] =
    "{\n"
    "  \"maxConcurrentDownloads\": 5,\n"
    "  \"maxConcurrentUploads\": 3,\n"
    "  \"downloadBandwidthLimitBps\": null,\n"
    "  \"uploadBandwidthLimitBps\": null\n"
    "}";

// A private configuration directory for one test, removed afterwards.
class ConfigDir {
 public:
  ConfigDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ can be taken
    // from it only after the call.
    std::string pattern = ::testing::TempDir() + "pelmar-settings-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ConfigDir() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  // Load and save are given only the directory, so this name has to match the one they use.
  fs::path file() const { return path_ / "transfer-settings.json"; }

  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next call reads it. Opening it also empties a file that was already there.
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
};

TEST(TransferSettingsTest, NormalisationClampsAndIsIdempotent) {
  struct Case {
    const char* name;
    TransferSettings input;
    TransferSettings want;
  };
  const Case cases[] = {
      {"defaults stay", {5, 3, std::nullopt, std::nullopt}, {5, 3, std::nullopt, std::nullopt}},
      {"zero counts become one, zero bandwidth unlimited",
       {0, 0, 0, 0},
       {1, 1, std::nullopt, std::nullopt}},
      {"counts above their limits",
       {200, 9, std::nullopt, std::nullopt},
       {64, 3, std::nullopt, std::nullopt}},
      {"counts at their limits stay",
       {64, 3, std::nullopt, std::nullopt},
       {64, 3, std::nullopt, std::nullopt}},
      {"bandwidths above the cap", {5, 3, 20'000'000'000, UINT64_MAX}, {5, 3, kCap, kCap}},
      {"bandwidths within the cap stay", {5, 3, 1, kCap}, {5, 3, 1, kCap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferSettings once = normalize_transfer_settings(c.input);
    EXPECT_EQ(once, c.want);
    // Settings that were normalised before saving are normalised again on loading, so a second
    // pass must change nothing.
    EXPECT_EQ(normalize_transfer_settings(once), once);
  }
}

TEST(TransferSettingsTest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* name;
    const char* text;
    TransferSettings want;
  };
  // Keys match by exact case: MaxConcurrentDownloads counts as unknown, so its 9 is dropped and
  // the default 5 stays. In the array form the position picks the field, in the order downloads,
  // uploads, download bandwidth, upload bandwidth.
  const Case cases[] = {
      {"empty object takes the defaults", "{}", {5, 3, std::nullopt, std::nullopt}},
      {"values are read as given, not clamped",
       R"({"maxConcurrentDownloads":0,"maxConcurrentUploads":9,"downloadBandwidthLimitBps":0})",
       {0, 9, 0, std::nullopt}},
      {"unknown keys are skipped whatever they hold",
       R"({"theme":{"dark":[1,2]},"maxConcurrentUploads":2,"MaxConcurrentDownloads":9})",
       {5, 2, std::nullopt, std::nullopt}},
      {"null bandwidth is unlimited",
       R"({"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":1000})",
       {5, 3, std::nullopt, 1000}},
      {"empty array takes the defaults", "[]", {5, 3, std::nullopt, std::nullopt}},
      {"short array: missing trailing values take the defaults",
       "[7]",
       {7, 3, std::nullopt, std::nullopt}},
      {"full array", "[10, 2, null, 4096]", {10, 2, std::nullopt, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransferSettings> got = read_record<TransferSettings>(c.text);
    ASSERT_TRUE(got.ok()) << got.error().debug();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TransferSettingsTest, RefusesWhatIsNotARecord) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the message, before its position
  };
  // Null means unlimited for a bandwidth but is refused for a count. A negative number is refused
  // too, not wrapped round to a huge unsigned one.
  const Case cases[] = {
      {"key given twice", R"({"maxConcurrentDownloads":1,"maxConcurrentDownloads":2})",
       "duplicate field `maxConcurrentDownloads`"},
      {"negative count", R"({"maxConcurrentUploads":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional bandwidth", R"({"uploadBandwidthLimitBps":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"count as text", R"({"maxConcurrentDownloads":"5"})",
       "invalid type: string \"5\", expected u64"},
      {"null count", R"({"maxConcurrentDownloads":null})", "invalid type: null, expected u64"},
      {"neither object nor array", "5",
       "invalid type: integer `5`, expected struct TransferSettings"},
      {"array too long", "[1,2,3,4,5]",
       "invalid length 5, expected struct TransferSettings with 0 to 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransferSettings> got = read_record<TransferSettings>(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.want));
  }
}

TEST(TransferSettingsTest, WritesFileAndAnswerForms) {
  EXPECT_EQ(transfer_settings_file_text(TransferSettings{}), kDefaultFileText);
  // Same keys and order as the file form, but on one line. An unlimited bandwidth is written as
  // null, not left out.
  EXPECT_EQ(transfer_settings_answer_text(TransferSettings{}),
            R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,)"
            R"("downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})");
  EXPECT_EQ(transfer_settings_answer_text({64, 1, 1000, kCap}),
            R"({"maxConcurrentDownloads":64,"maxConcurrentUploads":1,)"
            R"("downloadBandwidthLimitBps":1000,"uploadBandwidthLimitBps":10485760000})");
}

TEST(TransferSettingsTest, LoadFallsBackToDefaultsSilently) {
  // Spelled out instead of taken from TransferSettings{}, so a changed default fails here.
  const TransferSettings defaults{5, 3, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no file at all
    TransferSettings want;
  };
  // One fault discards the whole file: the 7 in the truncated object is not kept. Values that
  // parse but are out of range are only normalised, so 0 and 9 become 1 and 3.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"empty file", "", defaults},
      {"truncated object", R"({"maxConcurrentDownloads": 7,)", defaults},
      {"object followed by more text", R"({"maxConcurrentDownloads": 7} {})", defaults},
      {"refused value", R"({"maxConcurrentDownloads": -7})", defaults},
      {"out-of-range values are normalised",
       R"({"maxConcurrentDownloads": 0, "maxConcurrentUploads": 9,
           "downloadBandwidthLimitBps": 0})",
       {1, 3, std::nullopt, std::nullopt}},
      {"valid file", "[12, 2, 2048]\n", {12, 2, 2048, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir;
    if (c.file) dir.put(*c.file);
    EXPECT_EQ(load_transfer_settings(dir.path()), c.want);
  }
}

TEST(TransferSettingsTest, LoadTreatsAnUnreadablePathAsMissing) {
  ConfigDir dir;
  // A directory in the file's place exists but cannot be read as text, which is a different
  // failure from a missing file.
  fs::create_directory(dir.file());
  EXPECT_EQ(load_transfer_settings(dir.path()), TransferSettings{});
}

TEST(TransferSettingsTest, SaveWritesThePrivateFileForm) {
  ConfigDir dir;
  dir.put("an older, longer text that must not survive the rewrite at all");
  // Starts with a mode that lets others read the file, so the 0600 expected below shows that
  // saving also tightens a file that already exists.
  fs::permissions(dir.file(), fs::perms(0644));

  ASSERT_TRUE(save_transfer_settings(dir.path(), TransferSettings{}).ok());
  EXPECT_EQ(dir.contents(), kDefaultFileText);
  EXPECT_EQ(fs::status(dir.file()).permissions(), fs::perms(0600));
  EXPECT_EQ(load_transfer_settings(dir.path()), TransferSettings{});
}

TEST(SaveAndApplyTransferSettingsTest, SavesThenPutsNormalisedSettingsInForce) {
  auto clock = std::make_shared<ManualClock>();
  TransferLimits limits(TransferSettings{}, clock);
  ConfigDir dir;

  Result<TransferSettings> got =
      save_and_apply_transfer_settings(limits, dir.path(), {0, 9, 0, 20'000'000'000});
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // From the input 0, 9, 0 and 20'000'000'000: the counts are clamped to 1 and 3, the zero
  // bandwidth becomes unlimited and the last is capped. The answer, the limits in force and the
  // reloaded file must all agree on this.
  const TransferSettings want{1, 3, std::nullopt, kCap};
  EXPECT_EQ(*got, want);
  EXPECT_EQ(current_transfer_settings(limits), want);
  EXPECT_EQ(load_transfer_settings(dir.path()), want);

  // The upload limiter now meters bytes: its new bucket starts empty.
  std::atomic<std::uint64_t> waits = 0;
  CancelFlag cancel;
  // One byte is enough: an unlimited direction would let it through without a wait.
  ASSERT_TRUE(throttle_bandwidth(*limits.upload(), 1, cancel, &waits).ok());
  EXPECT_GT(waits.load(), 0u);
}

TEST(SaveAndApplyTransferSettingsTest, FailedSaveChangesNothing) {
  auto clock = std::make_shared<ManualClock>();
  TransferLimits limits(TransferSettings{}, clock);
  ConfigDir dir;
  // Never created, so the save cannot open a file inside it.
  const fs::path missing = dir.path() / "gone";

  Result<TransferSettings> got = save_and_apply_transfer_settings(limits, missing, {1, 1, 10, 10});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(got.error().text(), "failed to write " + (missing / "transfer-settings.json").string() +
                                    ": No such file or directory (os error 2)");
  // The limits are still the ones from construction, not the 1, 1, 10, 10 that could not be saved.
  EXPECT_EQ(current_transfer_settings(limits), TransferSettings{});

  std::atomic<std::uint64_t> waits = 0;
  CancelFlag cancel;
  // At the 10 bytes per second that was asked for, a million bytes would take about 100'000
  // seconds of virtual time. No wait at all shows that uploads are still unlimited.
  ASSERT_TRUE(throttle_bandwidth(*limits.upload(), 1'000'000, cancel, &waits).ok());
  EXPECT_EQ(waits.load(), 0u);
}

}  // namespace
}  // namespace pelmar::core
