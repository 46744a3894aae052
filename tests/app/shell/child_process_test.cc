#include "shell/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "shell/child_error_lines.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

using core::testing::TempDir;
using testing::put_recording_program;
using testing::RoutedLines;
using namespace std::string_literals;
using testing::wait_for_record;

// This process's standard input and output on a pipe while it lives, so a child that
// inherits either shows a pipe there.
class OwnStreamsOnAPipe {
 public:
  OwnStreamsOnAPipe() {
    std::fflush(stdout);
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    dup2(ends[0], STDIN_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[0]);
    close(ends[1]);
  }
  ~OwnStreamsOnAPipe() {
    dup2(saved_input_, STDIN_FILENO);
    dup2(saved_output_, STDOUT_FILENO);
    close(saved_input_);
    close(saved_output_);
  }
  OwnStreamsOnAPipe(const OwnStreamsOnAPipe&) = delete;
  OwnStreamsOnAPipe& operator=(const OwnStreamsOnAPipe&) = delete;

 private:
  const int saved_input_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_output_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
};

// Runs `argv` as the case says: its standard output collected, or not.
core::Result<ProgramOutput> run(const std::vector<std::string>& argv, bool collect) {
  if (collect) return run_program_for_output(argv);
  const core::Result<int> status = run_program_and_wait(argv);
  if (!status) return status.error();
  return ProgramOutput{.status = *status, .output = {}};
}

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

// A child never reads this process's input (it may carry commands); its output is
// collected when the answer is wanted and goes nowhere when it is not; what it writes
// to standard error arrives as lines of this process's own.
TEST(RunProgramTest, AChildsInputIsDevNullAndItsOutputCollectedOrDropped) {
  const std::vector<std::string> argv = {
      "sh", "-c",
      "echo \"in $(readlink /proc/$$/fd/0)\" >&2; echo \"out $(readlink /proc/$$/fd/1)\" >&2; "
      "echo answer"};
  struct Case {
    const char* name;
    bool collect;
    const char* want_output_on;  // the start of what the child's descriptor 1 is
    const char* want_output;
  };
  const Case cases[] = {
      {"the answer wanted", true, "sh: out pipe:", "answer\n"},
      {"no answer wanted", false, "sh: out /dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutedLines lines;
    std::optional<core::Result<ProgramOutput>> ran;
    {
      const OwnStreamsOnAPipe own;
      ran.emplace(run(argv, c.collect));
    }
    ASSERT_TRUE(*ran) << ran->error().debug();
    EXPECT_EQ((*ran)->status, 0);
    EXPECT_EQ((*ran)->output, c.want_output);
    const std::vector<std::string> got = lines.lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "sh: in /dev/null");
    EXPECT_TRUE(got[1].starts_with(c.want_output_on)) << got[1];
  }
}

// A child's standard error comes out line by line, each named after the program, the
// last one too when no line break ends it; a line longer than a piece comes in pieces,
// and one exactly as long as a piece is still one line.
TEST(RunProgramTest, AChildsStandardErrorComesOutAsLinesNamedAfterIt) {
  const TempDir dir;
  core::testing::put_file(dir / "warner", "#!/bin/sh\ncat \"$1\" >&2\n", 0755);
  const std::string piece(ChildErrorLines::kLongestLine, 'x');
  struct Case {
    const char* name;
    std::string written;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines, an empty one and a last one without a break",
       "first\n\nthird\nlast",
       {"warner: first", "warner: ", "warner: third", "warner: last"}},
      {"a line exactly as long as a piece",
       piece + "\nafter\n",
       {"warner: " + piece, "warner: after"}},
      {"a line longer than two pieces",
       piece + piece + "yz\n",
       {"warner: " + piece, "warner: " + piece, "warner: yz"}},
      // Shown escaped: what would move a terminal's cursor, end a line early or not be
      // text, and a backslash, so that every backslash shown starts an escape.
      {"control characters, bytes that are not text and a backslash",
       "tab\tnul\0esc\x1b[31mred\rcr\x7f\xc2\x9b\xff\xe2\x82 \\x41 \xc3\xa9\n"s,
       {"warner: tab\tnul\\x00esc\\x1b[31mred\\x0dcr\\x7f\\xc2\\x9b\\xff\\xe2\\x82 \\x5cx41 "
        "\xc3\xa9"}},
      // A character that a piece's end would cut in two goes whole into the next piece.
      {"a character across the end of a piece",
       piece.substr(1) + "\xe2\x82\xac\n",
       {"warner: " + piece.substr(1), "warner: \xe2\x82\xac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::put_file(dir / "written", c.written, 0644);
    const RoutedLines lines;
    const core::Result<int> status =
        run_program_and_wait({(dir / "warner").string(), (dir / "written").string()});
    ASSERT_TRUE(status) << status.error().debug();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(lines.lines(), c.want);
  }
}

// A child that writes far more to standard error than a pipe holds, between and among
// what it writes to standard output, runs to its end: both are read as they come.
TEST(RunProgramTest, AChildsStandardErrorNeverHoldsItUp) {
  const TempDir dir;
  const auto pid_file = dir / "pid";
  core::testing::put_file(dir / "loud",
                          "#!/bin/sh\necho $$ > \"$1\"\n"
                          "yes answer | head -n 30000\n"
                          "yes warning | head -n 30000 >&2\n"
                          "yes answer | head -n 30000\n",
                          0755);
  const std::vector<std::string> argv = {(dir / "loud").string(), pid_file.string()};
  for (const bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "the answer wanted" : "no answer wanted");
    std::filesystem::remove(pid_file);
    const RoutedLines lines;
    std::atomic<bool> ended{false};
    std::optional<core::Result<ProgramOutput>> ran;
    std::jthread runner([&] {
      ran.emplace(run(argv, collect));
      ended = true;
    });
    const bool in_time = core::testing::wait_until([&] { return ended.load(); },
                                                   std::chrono::seconds(30), "the child to end");
    EXPECT_TRUE(in_time);
    if (!in_time) {
      // Held up for ever: end it, so that the test ends.
      if (const std::string pid = core::testing::read_file(pid_file); !pid.empty()) {
        kill(std::stoi(pid), SIGKILL);
      }
      continue;
    }
    runner.join();
    ASSERT_TRUE(*ran) << ran->error().debug();
    EXPECT_EQ((*ran)->status, 0);
    EXPECT_EQ((*ran)->output.size(), collect ? 60000u * 7 : 0u);
    const std::vector<std::string> got = lines.lines();
    EXPECT_EQ(got.size(), 30000u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "loud: warning"), 30000);
  }
}

// A program is answered as soon as it exits, with all that it wrote, though a process that
// it left behind holds its streams for far longer.
TEST(RunProgramTest, AProgramIsAnsweredOnceItExitsWhateverItLeftBehind) {
  const TempDir dir;
  for (const bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "the answer wanted" : "no answer wanted");
    testing::LeftBehind left;
    core::testing::put_file(dir / "leaver",
                            "#!/bin/sh\necho before >&2\n" + left.start_line() +
                                "echo answer\nprintf after >&2\nexit 3\n",
                            0755);
    const RoutedLines lines;
    std::optional<core::Result<ProgramOutput>> ran;
    EXPECT_TRUE(testing::returns_while_left_behind(
        left, [&] { ran.emplace(run({(dir / "leaver").string()}, collect)); }));
    ASSERT_TRUE(ran.has_value());
    ASSERT_TRUE(*ran) << ran->error().debug();
    EXPECT_EQ((*ran)->status, 3);
    EXPECT_EQ((*ran)->output, collect ? "answer\n" : "");
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"leaver: before", "leaver: after"}));
  }
}

// The calling thread's signal handling, while this lives, as unlike the default as a
// program's may be: SIGPIPE and SIGXFSZ ignored, SIGCHLD and SIGUSR1 blocked.
class OddSignalHandling {
 public:
  OddSignalHandling() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
    sigaction(SIGXFSZ, &ignore, &saved_file_size_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask_);
  }
  ~OddSignalHandling() {
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(SIGXFSZ, &saved_file_size_, nullptr);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
  }
  OddSignalHandling(const OddSignalHandling&) = delete;
  OddSignalHandling& operator=(const OddSignalHandling&) = delete;

 private:
  struct sigaction saved_pipe_ {};
  struct sigaction saved_file_size_ {};
  sigset_t saved_mask_{};
};

// Whichever way it is started, a program begins with every signal's default action and
// none blocked: an ignored signal would stay ignored across exec, a blocked one blocked.
TEST(ChildProcessTest, EveryProgramStartsWithDefaultSignalActionsAndNoneBlocked) {
  const TempDir dir;
  const auto record = dir / "record";
  const std::vector<std::string> argv = {
      "sh", "-c",
      "printf '%s\\n' \"$(grep ^SigBlk /proc/$$/status)\" \"$(grep ^SigIgn /proc/$$/status)\" "
      "--end-- > '" +
          record.string() + "'"};
  struct Case {
    const char* name;
    std::function<core::Status()> start;
  };
  const Case cases[] = {
      {"waited for",
       [&]() -> core::Status {
         PELMAR_TRY(run_program_and_wait(argv));
         return core::ok_status();
       }},
      {"its answer collected",
       [&]() -> core::Status {
         PELMAR_TRY(run_program_for_output(argv));
         return core::ok_status();
       }},
      {"detached", [&] { return start_detached_program(argv); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    {
      const OddSignalHandling odd;
      const core::Status started = c.start();
      ASSERT_TRUE(started) << started.error().debug();
    }
    EXPECT_EQ(wait_for_record(record),
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  }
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
