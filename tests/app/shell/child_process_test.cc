#include "shell/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using core::testing::TempDir;
using testing::put_recording_program;
using testing::wait_for_record;

TEST(RunProgramAndWaitTest, ArgumentsArriveAsGivenWithoutAShellReadingThem) {
  TempDir dir;
  put_recording_program(dir.path(), "recorder", dir / "record");
  const std::vector<std::string> odd = {"two words", "$HOME", "; rm -rf x", "*", "-n", ""};
  std::vector<std::string> argv = {(dir / "recorder").string()};
  argv.insert(argv.end(), odd.begin(), odd.end());

  const auto status = run_program_and_wait(argv);

  ASSERT_TRUE(status.ok()) << status.error().debug();
  EXPECT_EQ(*status, 0);
  std::vector<std::string> want = {"recorder"};
  want.insert(want.end(), odd.begin(), odd.end());
  EXPECT_EQ(wait_for_record(dir / "record"), want);
}

TEST(RunProgramAndWaitTest, AnswersTheExitStatusOrTheSignal) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int want;
  };
  const std::vector<Case> cases = {
      {"success", {"true"}, 0},
      {"failure status", {"sh", "-c", "exit 7"}, 7},
      {"killed", {"sh", "-c", "kill -9 $$"}, 128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = run_program_and_wait(c.argv);
    ASSERT_TRUE(status.ok()) << status.error().debug();
    EXPECT_EQ(*status, c.want);
  }
}

TEST(RunProgramAndWaitTest, AProgramThatCannotStartIsAnIoErrorWithTheSystemText) {
  TempDir dir;
  core::testing::put_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"missing", {"pelmar-no-such-program"}, "No such file or directory (os error 2)"},
      {"not executable", {(dir / "not-executable").string()}, "Permission denied (os error 13)"},
      {"empty list", {}, "no program to start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = run_program_and_wait(c.argv);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(core::CoreError::Kind::Io));
    EXPECT_EQ(status.error().text(), c.want);
  }
}

TEST(RunProgramForOutputTest, ChildrenKeepOnlyTheStandardStreams) {
  // A descriptor opened without close-on-exec, as a library on another thread may; the
  // shell lists its own (reading the listing takes one more of its own, fd 3).
  const int opened = open("/dev/null", O_RDONLY);
  const int leaked = fcntl(opened, F_DUPFD, 100);
  close(opened);
  ASSERT_GE(leaked, 100);
  const core::Result<ProgramOutput> listed =
      run_program_for_output({"/bin/sh", "-c", "cd /proc/$$/fd && echo *"});
  close(leaked);
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ(listed->status, 0);
  EXPECT_EQ(listed->output, "0 1 2 3\n");
}

TEST(StartDetachedProgramTest, RunsInItsOwnSessionWithStreamsOnDevNull) {
  TempDir dir;
  const auto record = dir / "record";
  // The fifth field of /proc/PID/stat after the command name is the session id.
  const std::string script =
      "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" "
      "\"$(readlink /proc/$$/fd/1)\" "
      "\"$(cut -d' ' -f6 /proc/$$/stat)\" --end-- > '" +
      record.string() + "'";

  const core::Status started = start_detached_program({"sh", "-c", script});

  ASSERT_TRUE(started.ok()) << started.error().debug();
  const auto lines = wait_for_record(record);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], "/dev/null");
  EXPECT_EQ((*lines)[1], "/dev/null");
  EXPECT_NE((*lines)[2], std::to_string(getsid(0)));
}

TEST(StartDetachedProgramTest, ReportsTheSystemTextWhenTheProgramCannotStart) {
  const testing::StandInPath bin;
  core::testing::put_file(bin / "not-executable", "#!/bin/sh\n", 0644);
  core::testing::put_file(bin / "bad-interpreter", "#!/pelmar/no/such/shell\n", 0755);
  struct Case {
    const char* name;
    const char* program;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"not on PATH", "xdg-open", "No such file or directory (os error 2)"},
      {"not executable", "not-executable", "Permission denied (os error 13)"},
      {"exec itself fails", "bad-interpreter", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status started = start_detached_program({c.program});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), c.want);
  }
}

}  // namespace
}  // namespace pelmar::app
