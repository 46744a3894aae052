#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelmar::core::testing {

// A stand-in desktop tool, dir/name, that never ends by itself: it notes its process
// number in a file beside it, then waits as long as the process that started it runs.
class HangingTool {
 public:
  HangingTool(const std::filesystem::path& dir, std::string_view name);

  // Its process number once it has started; nullopt, a failure of the test, when it has
  // not within 30 s.
  std::optional<pid_t> wait_started() const;
  // Whether the process `pid` is still there (not reaped).
  static bool running(pid_t pid);

 private:
  std::filesystem::path started_;
};

}  // namespace pelmar::core::testing
