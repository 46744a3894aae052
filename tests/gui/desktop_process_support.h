#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar::app::testing {

struct PixelSize {
  int width;
  int height;
};

// A rectangle of the screen, in its pixels.
struct ScreenRect {
  int x;
  int y;
  int width;
  int height;

  bool contains(const ScreenRect& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width &&
           inner.y + inner.height <= y + height;
  }
};

// Where a window is: its own area, and the frame the window manager drew around it (the
// window itself where none did).
struct WindowPlace {
  ScreenRect window;
  ScreenRect frame;
};

// The size of the virtual display's screen.
PixelSize screen_size();

// Whether a window manager has taken over the virtual display's screen.
bool window_manager_running();

// A program of the desktop (pelmar, unless told otherwise) as a child, with its standard
// output and error on one pipe read as lines; killed and reaped if the test leaves it
// running. Its configuration and data live under `home` and PATH begins with `extra_path`
// (stand-in programs), when given.
class DesktopProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `program`, found on PATH when it names no folder (the bridge's check program
  // unless given).
  DesktopProcess(const std::filesystem::path& home, std::vector<std::string> args,
                 const std::filesystem::path& extra_path = {}, std::string program = PELMAR_BIN);
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // The first line from now on that holds `text`, or nullopt at the end of the output or
  // after `limit`.
  std::optional<std::string> wait_for_line(std::string_view text,
                                           std::chrono::seconds limit = std::chrono::seconds(60));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Asks the window manager's way for the window titled "pelmar" to close.
  void request_close() const;
  // Where the window titled "pelmar" is, nullopt while there is none.
  std::optional<WindowPlace> window_place() const;
  // The colour (0xRRGGBB) the window titled "pelmar" shows at its top-left corner, nullopt
  // while there is no such window on the screen.
  std::optional<std::uint32_t> corner_colour() const;
  // Writes what the window titled "pelmar" shows, with its frame and as far as the screen
  // shows it, to `png`.
  void save_screenshot(const std::filesystem::path& png) const;
  // The exit status once it ended (within `limit`), -1 for a signal, nullopt if running.
  // Reads what it wrote meanwhile, also with a zero `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit);
  pid_t pid() const { return pid_; }

 private:
  bool read_more(Clock::time_point deadline);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  core::UniqueFd output_;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
};

}  // namespace pelmar::app::testing
