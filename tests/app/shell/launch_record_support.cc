#include "app/shell/launch_record_support.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/wait_until.h"

namespace pelmar::app::testing {
namespace {

// Written after the arguments, so a reader never takes a half-written record.
constexpr std::string_view kEndLine = "--end--";

}  // namespace

void StandInPath::clear() const {
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    std::filesystem::remove_all(entry.path());
  }
}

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

std::string LeftBehind::start_line() const {
  // By its full path: PATH may name the stand-ins alone.
  return "/bin/sleep 600 & echo $! >> '" + (dir_ / "pids").string() + "'\n";
}

void LeftBehind::end() {
  std::ifstream pids(dir_ / "pids");
  for (pid_t pid = 0; pids >> pid;) {
    // Not ended yet, so still asleep: no other process can have its number.
    if (ended_.insert(pid).second) kill(pid, SIGKILL);
  }
}

::testing::AssertionResult returns_while_left_behind(LeftBehind& left,
                                                     const std::function<void()>& call) {
  std::atomic<bool> returned{false};
  std::jthread caller([&] {
    call();
    returned = true;
  });
  ::testing::AssertionResult in_time = core::testing::wait_until(
      [&] { return returned.load(); }, std::chrono::seconds(30), "the call to return");
  // A call held up by them may go on to start more of them.
  EXPECT_TRUE(core::testing::wait_until(
      [&] {
        left.end();
        return returned.load();
      },
      std::chrono::seconds(60), "the call to return once what it left behind has ended"));
  return in_time;
}

}  // namespace pelmar::app::testing
