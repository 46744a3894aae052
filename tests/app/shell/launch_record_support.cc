#include "app/shell/launch_record_support.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "support/wait_until.h"

namespace pelmar::app::testing {
namespace {

// Written after the arguments, so a reader never takes a half-written record.
constexpr std::string_view kEndLine = "--end--";

}  // namespace

// Empties the folder but keeps it, so a PATH that names it stays valid.
void StandInPath::clear() const {
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    std::filesystem::remove_all(entry.path());
  }
}

// printf repeats its format for each argument, so a run with `a` and `b c` records the name, "a",
// "b c" and the end line, one per line. Name and record path stand in single quotes and must not
// contain one. A second run overwrites the record.
void put_recording_program(const std::filesystem::path& dir, std::string_view name,
                           const std::filesystem::path& record, int exit_code) {
  std::ostringstream script;
  script << "#!/bin/sh\nprintf '%s\\n' '" << name << "' \"$@\" '" << kEndLine << "' > '"
         << record.string() << "'\nexit " << exit_code << "\n";
  core::testing::put_file(dir / name, script.str(), 0755);
}

std::optional<std::vector<std::string>> wait_for_record(const std::filesystem::path& record) {
  std::vector<std::string> lines;
  const auto complete = [&] {
    lines.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty() && lines.back() == kEndLine;
  };
  if (!core::testing::wait_until(complete, std::chrono::seconds(30), "the launch record")) {
    return std::nullopt;
  }
  lines.pop_back();
  return lines;
}

// The background sleep inherits the script's output streams and holds them after the script exits.
// Appending keeps the numbers of several runs.
std::string LeftBehind::start_line() const {
  // By its full path: PATH may name the stand-ins alone.
  return "/bin/sleep 600 & echo $! >> '" + (dir_ / "pids").string() + "'\n";
}

// May be called repeatedly as numbers are added; each is signalled once, since an ended process's
// number can be reused.
void LeftBehind::end() {
  std::ifstream pids(dir_ / "pids");
  for (pid_t pid = 0; pids >> pid;) {
    // Not ended yet, so still asleep: no other process can have its number.
    if (ended_.insert(pid).second) kill(pid, SIGKILL);
  }
}

::testing::AssertionResult returns_in_time(const std::function<void()>& call,
                                           const std::function<void()>& end_holders) {
  std::atomic<bool> returned{false};
  // Declared after `returned`, so it is joined before the flag it writes goes away.
  std::jthread caller([&] {
    call();
    returned = true;
  });
  ::testing::AssertionResult in_time = core::testing::wait_until(
      [&] { return returned.load(); }, std::chrono::seconds(30), "the call to return");
  if (!in_time) {
    // A call held up by them may go on to start more of them.
    EXPECT_TRUE(core::testing::wait_until(
        [&] {
          // Runs on every poll, so it must bear being repeated.
          end_holders();
          return returned.load();
        },
        std::chrono::seconds(60), "the call to return once what held it up has ended"));
  }
  // Still the first result: a call that returned only after the holders were ended counts as a
  // failure.
  return in_time;
}

::testing::AssertionResult returns_while_left_behind(LeftBehind& left,
                                                     const std::function<void()>& call) {
  return returns_in_time(call, [&left] { left.end(); });
}

// The flag lives in the lambda, so repeated polls wait for the file and kill only once.
std::function<void()> end_recorded(const std::filesystem::path& pids) {
  return [pids, ended = false]() mutable {
    if (std::exchange(ended, true)) return;
    for (const pid_t pid : wait_for_pids(pids, 1)) kill(pid, SIGKILL);
  };
}

std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  const auto read_all = [&] {
    pids.clear();
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  };
  // On a timeout the test is marked failed and the numbers read so far are still returned.
  EXPECT_TRUE(core::testing::wait_until(read_all, std::chrono::seconds(30),
                                        "the stand-ins to write their numbers"));
  return pids;
}

::testing::AssertionResult wait_until_gone(const std::vector<pid_t>& pids) {
  const auto runs = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may hold any byte.
    const std::size_t name_end = line.rfind(')');
    // In "42 (sleep) S" the parenthesis is at 9 and the state at 11. A zombie (Z) counts as gone:
    // it has ended and only waits to be reaped.
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
  };
  ::testing::AssertionResult gone =
      core::testing::wait_until([&] { return std::none_of(pids.begin(), pids.end(), runs); },
                                std::chrono::seconds(30), "the processes to be gone");
  // Survivors are killed so they do not outlast the test, but the result stays a failure.
  if (!gone) {
    for (const pid_t pid : pids) {
      if (runs(pid)) kill(pid, SIGKILL);
    }
  }
  return gone;
}

}  // namespace pelmar::app::testing
