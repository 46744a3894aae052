// `pelmar-dev serve` with its standard output a regular file, which a process of its own
// writes: through the description serve was given, a line in one write among other
// appenders, named apart from serve, holding no other descriptor of serve's, and missed
// in words when it is lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/serve_support.h"
#include "base/unique_fd.h"
#include "support/command_run.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::UniqueFd;
using core::testing::ChildStreams;
using core::testing::OutputKind;
using core::testing::PelmarDevProcess;
using testing::Clock;

// For a step that comes at once, on a loaded machine.
constexpr auto kOutputStep = std::chrono::seconds(30);

// The answer to a request for the unknown command `name`: a line as long as the name.
std::string unknown_command_answer(int id, const std::string& name) {
  return R"({"id":)" + std::to_string(id) + R"(,"error":"Command )" + name + R"( not found"})";
}

std::string request_line(int id, const std::string& name) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + name + R"("})";
}

UniqueFd open_output(const fs::path& path, int flags) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

void write_through(const UniqueFd& fd, const std::string& text) {
  ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// What a shell's `{ echo header; serve; echo footer; } > out` and `>> log` keep: serve
// writes through the description it was given, at its offset, so that what came before
// stays and what comes after follows its answer.
TEST(ServeFileOutputTest, TheAnswersGoThroughTheDescriptionServeWasGiven) {
  struct Case {
    const char* name;
    int flags;
    std::string earlier;  // the file's content before
  };
  const Case cases[] = {
      {"> out", O_TRUNC, "what a run before left\n"},
      {">> log", O_APPEND, "earlier lines of the log\n"},
  };
  const core::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "output";
    core::testing::put_file(path, c.earlier, 0600);
    const UniqueFd output = open_output(path, c.flags);
    write_through(output, "header\n");
    PelmarDevProcess serve(
        {"serve", "--config-dir", (dir / "config").string()},
        ChildStreams{
            .input = true, .output = OutputKind::Description, .output_description = output.get()});
    serve.write_line(request_line(1, "nothing"));
    serve.close_input();
    EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 0);
    write_through(output, "footer\n");
    const std::string before = c.flags == O_APPEND ? c.earlier : "";
    EXPECT_EQ(core::testing::read_file(path),
              before + "header\n" + unknown_command_answer(1, "nothing") + "\nfooter\n");
  }
}

// A line of several MB reaches a log that another program appends lines to meanwhile in
// one write, so that none of the other lines lands inside it.
TEST(ServeFileOutputTest, ALongAnswerStaysWholeInALogThatAnotherProgramAppendsTo) {
  const core::testing::TempDir dir;
  const fs::path log = dir / "log";
  const UniqueFd appended = open_output(log, O_APPEND);
  // Many times the 64 KiB of one message to the writing process: a line written in such
  // pieces, a round of both processes each, meets the other program's lines on two cores.
  const std::string name(4'000'000, 'x');
  const std::string answer = unknown_command_answer(1, name);
  // Appends until the answer's bytes are in the log, whole or in pieces, or serve has
  // ended without them.
  std::jthread other([&](std::stop_token stop) {
    const UniqueFd own = open_output(log, O_APPEND);
    const std::string line = "a line of another program\n";
    std::size_t own_bytes = 0;
    struct stat status {};
    while (!stop.stop_requested() && fstat(own.get(), &status) == 0 &&
           static_cast<std::size_t>(status.st_size) <= own_bytes + answer.size()) {
      if (write(own.get(), line.data(), line.size()) > 0) own_bytes += line.size();
    }
  });
  PelmarDevProcess serve(
      {"serve", "--config-dir", (dir / "config").string()},
      ChildStreams{
          .input = true, .output = OutputKind::Description, .output_description = appended.get()});
  serve.write_line(request_line(1, name));
  serve.close_input();
  EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 0);
  other.request_stop();
  other.join();
  const std::string text = core::testing::read_file(log);
  const std::size_t at = text.find(answer.substr(0, 16));
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(at == 0 || text[at - 1] == '\n');
  const std::size_t end = text.find('\n', at);
  EXPECT_EQ(end - at, answer.size()) << "the answer's line is cut";
  EXPECT_TRUE(text.compare(at, answer.size(), answer) == 0) << "the answer's line is cut";
  EXPECT_EQ(text.find(answer.substr(0, 16), at + 1), std::string::npos) << "more than one piece";
}

// The first NUL-terminated string of a file of /proc (a process's name, its first
// argument).
std::string proc_text(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  text = text.substr(0, text.find('\0'));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// ps and pidof tell the writing process from serve; it holds nothing of serve's but the
// output it writes (and its own end of a socket pair to serve), so that no reader or
// writer of serve's other streams waits on it; killing it ends serve with status 1 and a
// line that says what became of it.
TEST(ServeFileOutputTest, TheWritingProcessIsNamedHoldsOnlyItsOutputAndIsMissedInWords) {
  const core::testing::TempDir dir;
  const fs::path output = dir / "output";
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         ChildStreams{.input = true,
                                      .output = OutputKind::File,
                                      .output_file = output,
                                      .errors_to_test = OutputKind::Pipe});
  serve.write_line(request_line(1, "nothing"));
  ASSERT_TRUE(core::testing::wait_until(
      [&] { return core::testing::read_file(output).ends_with("}\n"); }, kOutputStep, "the answer"));
  const std::vector<pid_t> children = testing::children_of(serve.pid());
  ASSERT_EQ(children.size(), 1U);
  const pid_t writer = children.front();
  EXPECT_EQ(proc_text(writer, "comm"), "pelmar-dev: out");
  EXPECT_EQ(proc_text(writer, "cmdline"), "pelmar-dev: output");
  for (const char* pidof : {"/usr/bin/pidof", "/bin/pidof"}) {
    if (!fs::exists(pidof)) continue;
    const core::testing::CommandRun found =
        core::testing::run_to_end({pidof, fs::path(PELMAR_DEV_BIN).filename().string()});
    std::istringstream pids(found.out);
    const std::vector<pid_t> named{std::istream_iterator<pid_t>(pids), {}};
    EXPECT_THAT(named, ::testing::Contains(serve.pid()));
    EXPECT_THAT(named, ::testing::Not(::testing::Contains(writer)));
    break;
  }
  const fs::path fds = "/proc/" + std::to_string(writer) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds)) {
    const std::string target = fs::read_symlink(fd.path()).string();
    EXPECT_TRUE(target == output.string() || target.starts_with("socket:"))
        << fd.path().filename() << " -> " << target;
  }

  kill(writer, SIGKILL);
  EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 1);
  EXPECT_EQ(serve.next_error_line(Clock::now() + kOutputStep),
            "pelmar-dev: cannot write to standard output: its writing process (pid " +
                std::to_string(writer) + ") was killed by SIGKILL");
}

}  // namespace
}  // namespace pelmar::app
