#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/stderr_line.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelmar::app::testing {

// A folder of stand-in programs that is the whole of PATH while this lives, so a
// program started by name is one of these or is not found.
class StandInPath {
 public:
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  // Removes every program put so far.
  void clear() const;

 private:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv path_{"PATH", dir_.path().c_str()};
};

// A stand-in program at dir/name that writes its name and its arguments, one per line,
// to `record` and then exits with `exit_code`. It is a /bin/sh script that needs no
// other program, so it runs with PATH pointing only at `dir`.
void put_recording_program(const std::filesystem::path& dir, std::string_view name,
                           const std::filesystem::path& record, int exit_code = 0);

// The lines a recording program wrote, once it has finished writing them (it runs
// detached, so the test waits for its last line); nothing after 30 s.
std::optional<std::vector<std::string>> wait_for_record(const std::filesystem::path& record);

// Processes that stand-in programs leave behind in the background, each holding the
// standard output and error that its program was given for ten minutes, as a desktop
// tool's helper may; ended when this is destroyed.
class LeftBehind {
 public:
  LeftBehind() = default;
  ~LeftBehind() { end(); }
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;

  // A line of a stand-in's script that leaves one behind.
  std::string start_line() const;
  // Ends every one left behind since the last call.
  void end();

 private:
  core::testing::TempDir dir_;
  std::set<pid_t> ended_;  // once ended, a number may be another process's
};

// Runs `call` on a thread of its own and answers whether it returned within 30 s. Past
// that `end_holders` runs until it has, ending what holds it up (as they come: a call
// held up may start more), so that the test ends.
::testing::AssertionResult returns_in_time(const std::function<void()>& call,
                                           const std::function<void()>& end_holders);

// The same while what stand-ins left behind in `left` still holds their streams; past
// the 30 s they are the ones ended.
::testing::AssertionResult returns_while_left_behind(LeftBehind& left,
                                                     const std::function<void()>& call);

// Ends, once, the processes whose numbers stand-ins wrote to `pids`: for
// returns_in_time().
std::function<void()> end_recorded(const std::filesystem::path& pids);

// Every line of this process's standard error (core::write_stderr_line) while it lives.
class RoutedLines final : public core::StderrLines {
 public:
  RoutedLines() : route_(*this) {}
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  const core::RouteStderrLines route_;  // last: routes here once the lines can be kept
};

// The process numbers that stand-ins wrote to `file` (`echo $$ >> file`), once it holds
// `count` of them; those it holds after 30 s.
std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count);

// Whether none of `pids` runs any more: each is gone, or a zombie that its parent (a
// program that has exited, or this one) has not reaped yet. False after 30 s, and those
// still running are killed then, so that the test leaves none behind.
::testing::AssertionResult wait_until_gone(const std::vector<pid_t>& pids);

}  // namespace pelmar::app::testing
