// How the waits for started programs end: at a bound, or with an error in words when the
// wait itself fails.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "shell/child_process.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::TempDir;
using testing::RoutedLines;

// A program that runs on past its bound is ended, with what it started in its group,
// and the wait answers an error naming it, which a line of standard error repeats.
TEST(RunProgramBoundTest, AProgramStillRunningAtItsBoundIsEndedWithItsGroup) {
  const TempDir dir;
  const auto pids = dir / "pids";
  put_file(dir / "hanger",
           "#!/bin/sh\n/bin/sleep 600 &\necho $! $$ > '" + pids.string() + "'\nwait\n", 0755);
  const RoutedLines lines;
  std::optional<core::Result<int>> ran;
  ASSERT_TRUE(testing::returns_in_time(
      [&] {
        ran.emplace(
            run_program_and_wait({(dir / "hanger").string()}, std::chrono::milliseconds(300)));
      },
      testing::end_recorded(pids)));
  const std::string ended = "hanger did not exit within 300 ms and was ended";
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().text(), ended);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[pelmar] " + ended});
  EXPECT_TRUE(testing::wait_until_gone(testing::wait_for_pids(pids, 2)));
}

// What a program writes is collected up to the bound; one that writes more, or without
// end, is ended and the answer says so.
TEST(RunProgramBoundTest, CollectedOutputStopsAtItsBound) {
  constexpr std::size_t kMost = 1000;
  struct Case {
    const char* name;
    const char* writes;      // a command that the stand-in execs
    const char* want_error;  // empty: the output is collected whole
  };
  const Case cases[] = {
      {"exactly the bound", "head -c 1000 /dev/zero", ""},
      {"one byte more", "head -c 1001 /dev/zero",
       "writer wrote more than 1000 bytes to its standard output"},
      {"without end", "yes", "writer wrote more than 1000 bytes to its standard output"},
  };
  const TempDir dir;
  const auto pids = dir / "pids";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(dir / "writer",
             "#!/bin/sh\necho $$ > '" + pids.string() + "'\nexec " + c.writes + "\n", 0755);
    std::optional<core::Result<ProgramOutput>> ran;
    ASSERT_TRUE(testing::returns_in_time(
        [&] { ran.emplace(run_program_for_output({(dir / "writer").string()}, kMost)); },
        testing::end_recorded(pids)));
    if (*c.want_error == '\0') {
      ASSERT_TRUE(*ran) << ran->error().debug();
      EXPECT_EQ((*ran)->output, std::string(kMost, '\0'));
    } else {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error().text(), c.want_error);
    }
  }
}

// SIGCHLD ignored while this lives, as a parent that ignores it hands it on across exec.
class ChildSignalIgnored {
 public:
  ChildSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved_);
  }
  ~ChildSignalIgnored() { sigaction(SIGCHLD, &saved_, nullptr); }
  ChildSignalIgnored(const ChildSignalIgnored&) = delete;
  ChildSignalIgnored& operator=(const ChildSignalIgnored&) = delete;

 private:
  struct sigaction saved_ {};
};

// With SIGCHLD ignored the kernel reaps each child at its exit: a detached program still
// counts as started (its launcher is not tried again), and a wait fails in words instead
// of answering a status or an empty output.
TEST(ChildProcessTest, WithChildSignalIgnoredAWaitFailsInWordsAndADetachedStartHolds) {
  const testing::StandInPath bin;
  const TempDir dir;
  testing::put_recording_program(bin.dir(), "launcher", dir / "record");
  struct Case {
    const char* name;
    std::function<core::Status()> start;
    const char* want_error;  // empty: started
  };
  const Case cases[] = {
      {"detached",
       []() -> core::Status { return start_detached_program({"launcher", "target"}); }, ""},
      {"waited for",
       []() -> core::Status {
         PELMAR_TRY(run_program_and_wait({"launcher"}));
         return core::ok_status();
       },
       "No child processes (os error 10)"},
      {"its answer collected",
       []() -> core::Status {
         PELMAR_TRY(run_program_for_output({"launcher"}));
         return core::ok_status();
       },
       "No child processes (os error 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "record");
    core::Status started = core::ok_status();
    {
      const ChildSignalIgnored ignored;
      started = c.start();
    }
    if (*c.want_error == '\0') {
      EXPECT_TRUE(started) << started.error().debug();
      EXPECT_EQ(testing::wait_for_record(dir / "record"),
                (std::vector<std::string>{"launcher", "target"}));
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace pelmar::app
