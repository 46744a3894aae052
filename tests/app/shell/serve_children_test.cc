// The programs that `pelmar-dev serve` starts (choosers, openers, the scheme's desktop
// tools), started and waited for however its parent or the kernel left it, and never
// allowed to hold its commands or to outlive it.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/pelmar_dev_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using core::Json;
using core::testing::ChildStreams;
using core::testing::OutputKind;
using core::testing::PelmarDevProcess;
using core::testing::put_file;
using core::testing::TempDir;
using testing::StandInChooser;
using Clock = PelmarDevProcess::Clock;

// What a kernel without pidfd_open (before 5.3), or a sandbox that predates the call,
// answers: ENOSYS. A filter that the process and all it starts keep.
void refuse_pidfd_open() {
  static sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static const sock_fprog filter{.len = std::size(rules), .filter = rules};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    _exit(126);
  }
}

// What a parent that ignores SIGCHLD hands on across exec.
void ignore_child_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, nullptr);
}

// The answer line of the request `id` among a run's lines, or null.
Json answer_line(const testing::ServeRun& run, int id) {
  for (const std::string& line : run.lines) {
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("id", 0) == id) return parsed;
  }
  return nullptr;
}

// However serve was started, the scheme's two tools each run to their end, a chooser's
// choice is answered although a process it left behind holds its output, and a link is
// opened by the first opener alone.
TEST(ServeChildrenTest, ChoosersOpenersAndToolsHoldWhereverServeStarts) {
  struct Case {
    const char* name;
    std::function<void()> in_child;
  };
  const Case cases[] = {
      {"as a shell starts it", {}},
      {"without pidfd_open", &refuse_pidfd_open},
      {"with SIGCHLD ignored", &ignore_child_signal},
  };
  const std::vector<std::string> openers = {"xdg-open", "gio", "gnome-open", "kde-open"};
  const std::string input = R"({"id":1,"cmd":"pick_files"})"
                            "\n"
                            R"({"id":2,"cmd":"open_url","args":{"url":"https://example.org/"}})"
                            "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const core::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "share").c_str());
    testing::LeftBehind left;
    const std::string zenity = "#!/bin/sh\n" + left.start_line() + "echo /etc/hostname\n";
    const StandInChooser bin(zenity.c_str());
    const auto record = [&](const std::string& name) { return dir / (name + ".record"); };
    for (const std::string& name : openers) {
      testing::put_recording_program(bin.dir(), name, record(name));
    }
    const std::vector<std::vector<std::string>> tools = {
        {"update-desktop-database", (dir / "share/applications").string()},
        {"xdg-mime", "default", "pelmar-dev-handler.desktop", "x-scheme-handler/pelmar"}};
    for (const std::vector<std::string>& tool : tools) {
      testing::put_recording_program(bin.dir(), tool.front(), record(tool.front()));
    }

    const testing::ServeRun run = testing::run_serve(
        dir, {"--config-dir", (dir / "config").string(), "--register-scheme"}, input, c.in_child);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(answer_line(run, 1), (Json{{"id", 1}, {"ok", {"/etc/hostname"}}}));
    EXPECT_EQ(answer_line(run, 2), (Json{{"id", 2}, {"ok", nullptr}}));
    for (const std::vector<std::string>& tool : tools) {
      EXPECT_EQ(testing::wait_for_record(record(tool.front())), tool);
    }
    EXPECT_EQ(testing::wait_for_record(record("xdg-open")),
              (std::vector<std::string>{"xdg-open", "https://example.org/"}));
    // The next opener would have been started, and its start seen, before the answer.
    for (std::size_t i = 1; i < openers.size(); ++i) {
      EXPECT_FALSE(std::filesystem::exists(record(openers[i]))) << openers[i] << " started";
    }
  }
}

// A scheme tool that never exits is ended at its bound (10 s), with what it started, and
// a line names it: the commands are answered all the same.
TEST(ServeChildrenTest, ASchemeToolThatNeverExitsHoldsNoCommand) {
  const TempDir dir;
  const core::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "share").c_str());
  const auto pids = dir / "pids";
  const StandInChooser bin(testing::kChooserLeftOpen);
  put_file(bin.dir() / "update-desktop-database",
           "#!/bin/sh\n/bin/sleep 600 &\necho $! $$ > '" + pids.string() + "'\nwait\n", 0755);
  const Clock::time_point started = Clock::now();
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string(), "--register-scheme"},
                         ChildStreams{.input = true, .errors_to_test = OutputKind::Pipe});
  serve.write_line(R"({"id":1,"cmd":"get_config"})");
  const std::vector<pid_t> tool = testing::wait_for_pids(pids, 2);

  const std::optional<Json> answer = serve.next_line(started + std::chrono::seconds(15));
  EXPECT_TRUE(answer && answer->value("id", 0) == 1 && answer->contains("ok"))
      << (answer ? answer->dump() : "get_config unanswered");
  const std::string warning =
      "[pelmar] update-desktop-database did not exit within 10 s and was ended";
  std::optional<std::string> line;
  while ((line = serve.next_error_line(started + std::chrono::seconds(20))) &&
         *line != warning) {
  }
  EXPECT_EQ(line, warning);
  EXPECT_TRUE(testing::wait_until_gone(tool));
  EXPECT_EQ(testing::close_and_wait(serve).status, 0);
}

// A chooser that writes without end is ended once its answer passes 64 MiB, and the
// command answers so; serve holds no more than about that meanwhile.
TEST(ServeChildrenTest, AChooserThatWritesWithoutEndIsEndedAtItsBound) {
  const TempDir dir;
  const StandInChooser chooser("#!/bin/sh\nexec yes /etc/hostname\n");
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         /*with_input=*/true);
  serve.write_line(R"({"id":1,"cmd":"pick_files"})");
  const std::optional<Json> answer = serve.next_line(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(answer.has_value()) << "pick_files unanswered";
  EXPECT_EQ(*answer,
            (Json{{"id", 1}, {"error", "zenity wrote more than 64 MiB to its standard output"}}));
  EXPECT_LT(testing::proc_status_figure(serve.pid(), "VmHWM"), 512 * 1024) << "kB";
  EXPECT_EQ(testing::close_and_wait(serve).status, 0);
}

// A chooser still open when serve ends goes with it: a real one would stay on the screen
// with nobody to answer.
TEST(ServeChildrenTest, AChooserStillOpenWhenServeEndsEndsWithIt) {
  const TempDir dir;
  const auto pids = dir / "pids";
  const std::string zenity = "#!/bin/sh\necho $$ > '" + pids.string() + "'\nexec /bin/sleep 600\n";
  const StandInChooser chooser(zenity.c_str());
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         /*with_input=*/true);
  serve.write_line(R"({"id":1,"cmd":"pick_files"})");
  const std::vector<pid_t> open = testing::wait_for_pids(pids, 1);
  ASSERT_EQ(open.size(), 1u);

  const testing::Ended ended = testing::close_and_wait(serve);

  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(testing::wait_until_gone(open));
}

}  // namespace
}  // namespace pelmar::app
