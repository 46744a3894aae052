#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// Runs `call` on a thread of its own and answers whether it returned within 30 s while
// what stand-ins left behind in `left` still holds their streams. Past that they are
// ended as they come, so that a call waiting for them ends too.
::testing::AssertionResult returns_while_left_behind(LeftBehind& left,
                                                     const std::function<void()>& call);

}  // namespace pelmar::app::testing
