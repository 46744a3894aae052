// serve's host without a process: what becomes of a command that asks for the exit, and
// of a task's event while nobody reads the output.
#include "line_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "shell/command_answer.h"
#include "support/wait_until.h"

namespace pelmar::dev {
namespace {

using namespace std::chrono_literals;

// A pipe of the test's own: serve's output that nobody reads until the test does, or its
// input, whose writer the test closes.
struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
};

// Whether thread `tid` of this process sleeps (state S: waiting for something).
bool sleeping(pid_t tid) {
  std::string stat;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat"), stat);
  const std::size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "S";
}

// The restart after an update is asked for by the install, which answers afterwards: the
// exit it asked for leaves the answer to it, as the real one, not "cancelled", and ends
// serve with the status asked for.
TEST(LineHostTest, ACommandThatAsksForTheExitGetsItsRealAnswerFirst) {
  const Pipe output;
  const Pipe input;
  ASSERT_TRUE(output.read.valid() && input.read.valid());
  LineHost host({}, output.write.get(), output.write.get(), input.read.get());
  OutputWriter& writer = host.output();
  ASSERT_TRUE(writer.start());

  const std::uint64_t install = writer.owe_answer("7");
  host.request_exit(app::kRestartExitCode);
  EXPECT_TRUE(writer.exit_requested());
  writer.post_owed_answer(install, app::CommandAnswer::null());
  writer.drain();

  const std::string want = "{\"id\":7,\"ok\":null}\n";
  std::string got(want.size() + 1, '\0');
  got.resize(static_cast<std::size_t>(read(output.read.get(), got.data(), got.size())));
  EXPECT_EQ(got, want);
  EXPECT_EQ(writer.exit_code(), app::kRestartExitCode);
}

// A task posts its events from its own thread, and one that finds the output full waits
// for room. Once the end begins it waits no more, however the end began and whether it
// was waiting already: the task goes on to its closing steps (a watch closes its session
// on the service), and its event still goes out, after the lines before it.
TEST(LineHostTest, ATasksEventWaitsForRoomOnlyUntilTheEndBegins) {
  enum class End { InputClosed, Begun };
  struct Case {
    const char* name;
    End end;
    bool waiting_first;  // the event waits for room before the end begins
  };
  const Case cases[] = {
      {"the input's writer hangs up while it waits", End::InputClosed, true},
      {"the end is begun while it waits", End::Begun, true},
      {"posted once the end has begun", End::Begun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pipe output;
    Pipe input;
    ASSERT_TRUE(output.read.valid() && input.read.valid());
    LineHost host({}, output.write.get(), output.write.get(), input.read.get());
    OutputWriter& writer = host.output();
    ASSERT_TRUE(writer.start());
    // More than the pipe and the writer's whole budget, and nobody reads it yet.
    const std::string full(2 * core::OutputStream::kMaxQueuedBytes, 'x');
    writer.post(full);

    const auto begin_the_end = [&] {
      if (c.end == End::InputClosed) {
        input.write.reset();
      } else {
        writer.begin_end();
      }
    };
    if (!c.waiting_first) begin_the_end();
    std::atomic<pid_t> task{0};
    std::atomic<bool> posted{false};
    std::jthread event([&] {
      task = gettid();
      host.emit_event("status", "{}");
      posted = true;
    });
    if (c.waiting_first) {
      EXPECT_TRUE(core::testing::wait_until([&] { return posted || (task != 0 && sleeping(task)); },
                                            30s, "the event to wait"));
      EXPECT_FALSE(posted) << "the event did not wait for room";
      begin_the_end();
    }
    EXPECT_TRUE(
        core::testing::wait_until([&] { return posted.load(); }, 5s, "the event to stop waiting"));

    // Read to the end of what was posted (which also frees a post still waiting): the
    // writer ends this process at its last stop, kLastStop after the end began.
    const std::string want = full + "\n" + R"({"event":"status","payload":{}})" + "\n";
    std::string got;
    char chunk[65536];
    while (got.size() < want.size()) {
      const ssize_t size = read(output.read.get(), chunk, sizeof chunk);
      ASSERT_GT(size, 0);
      got.append(chunk, static_cast<std::size_t>(size));
    }
    EXPECT_TRUE(got == want) << "the output's last line: " << got.substr(full.size());
  }
}

}  // namespace
}  // namespace pelmar::dev
