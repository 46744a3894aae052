/*
 * Checks the JSON lines that upload diagnostics write to standard error: when they appear at all,
 * what their fields count and how stage names are ordered. A stage starts with begin_upload_stage
 * and ends when its guard is destroyed, so scopes and resets of optionals set the order of the
 * start and end lines. Time comes from a manual clock, which lets a test compare whole lines
 * exactly. Standard error can be captured only once at a time, so each capture is collected before
 * another begins.
 */
#include "progress/upload_diagnostics.h"

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace pelmar::core {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(UploadDiagnosticsTest, WritesOnlyWhenTheVariableIsExactlyOne) {
  struct Case {
    const char* name;
    const char* variable;
    bool want_enabled;
  };
  const Case cases[] = {
      {"one", "1", true},      {"unset", nullptr, false},
      {"empty", "", false},    {"one and a blank", "1 ", false},
      {"true", "true", false}, {"zero", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before from_environment, which decides from the variable whether to write.
    const testing::ScopedEnv variable(std::string(kUploadDiagnosticsVariable), c.variable);
    const auto diagnostics = UploadDiagnostics::from_environment(std::make_shared<ManualClock>());
    EXPECT_EQ(diagnostics->enabled(), c.want_enabled);
    ::testing::internal::CaptureStderr();
    { const StageGuard stage = begin_upload_stage(diagnostics, "put", 1); }
    // The guard's block has closed by now, so an enabled run has logged the end of its stage as
    // well as the start.
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.empty(), !c.want_enabled) << written;
  }
}

TEST(UploadDiagnosticsTest, LinesCountActiveStagesAndTimeThem) {
  const auto clock = std::make_shared<ManualClock>();
  const auto diagnostics = std::make_shared<UploadDiagnostics>(true, clock);

  ::testing::internal::CaptureStderr();
  // No stage has begun yet, so active is empty here. The last sample shows put at 0 instead: a
  // name stays listed once it has been used.
  log_upload_diagnostic(*diagnostics, UploadDiagnosticEvent::Sample, "transport", 0, std::nullopt);
  clock->advance(milliseconds(5));
  // Held through a move, as callers keep guards in optionals and members: the moved-from
  // guard must not end the stage a second time.
  std::optional<StageGuard> first;
  first.emplace(begin_upload_stage(diagnostics, "put", 10));
  std::optional<StageGuard> second;
  second.emplace(begin_upload_stage(diagnostics, "put", 20));
  // One nanosecond short of 3 ms: the expected sourceReadMs of 2 shows that fractions are cut off,
  // not rounded.
  diagnostics->add_source_read(nanoseconds(2'999'999), 4096);
  // Both stages began at 5 ms and end at 6.9 ms, so elapsedMs is 6 and durationMs is 1.
  clock->advance(microseconds(1900));
  first.reset();
  second.reset();
  log_upload_diagnostic(*diagnostics, UploadDiagnosticEvent::Sample, "transport", 777,
                        std::nullopt);
  const std::string written = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(written,
            R"({"active":{},"bytes":0,"durationMs":null,"elapsedMs":0,"event":"sample",)"
            R"("sourceReadBytes":0,"sourceReadMs":0,"stage":"transport",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n"
            R"({"active":{"put":1},"bytes":10,"durationMs":null,"elapsedMs":5,"event":"start",)"
            R"("sourceReadBytes":0,"sourceReadMs":0,"stage":"put",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n"
            R"({"active":{"put":2},"bytes":20,"durationMs":null,"elapsedMs":5,"event":"start",)"
            R"("sourceReadBytes":0,"sourceReadMs":0,"stage":"put",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n"
            R"({"active":{"put":1},"bytes":10,"durationMs":1,"elapsedMs":6,"event":"end",)"
            R"("sourceReadBytes":4096,"sourceReadMs":2,"stage":"put",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n"
            R"({"active":{"put":0},"bytes":20,"durationMs":1,"elapsedMs":6,"event":"end",)"
            R"("sourceReadBytes":4096,"sourceReadMs":2,"stage":"put",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n"
            R"({"active":{"put":0},"bytes":777,"durationMs":null,"elapsedMs":6,"event":"sample",)"
            R"("sourceReadBytes":4096,"sourceReadMs":2,"stage":"transport",)"
            R"("type":"pelmar-upload-diagnostic","version":1})"
            "\n");
}

TEST(UploadDiagnosticsTest, ActiveNamesAreInByteOrder) {
  const auto diagnostics =
      std::make_shared<UploadDiagnostics>(true, std::make_shared<ManualClock>());
  ::testing::internal::CaptureStderr();
  {
    // The guards live until the block closes, so the third start line is the one that lists all
    // three names.
    const StageGuard put = begin_upload_stage(diagnostics, "put", 0);
    const StageGuard hash = begin_upload_stage(diagnostics, "hash", 0);
    const StageGuard upper = begin_upload_stage(diagnostics, "Zeta", 0);
  }
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Uppercase letters sort before lowercase ones by byte value, so Zeta leads although it began
  // last.
  EXPECT_NE(written.find(R"({"active":{"Zeta":1,"hash":1,"put":1},)"), std::string::npos)
      << written;
}

}  // namespace
}  // namespace pelmar::core
