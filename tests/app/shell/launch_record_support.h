#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace pelmar::app::testing
