#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/child_process.h"

namespace pelmar::app {

inline constexpr std::string_view kUrlScheme = "pelmar";

// What the desktop entry for the program's URL scheme is made from.
struct SchemeTarget {
  // The running executable; its file name names the entry ("{name}-handler.desktop").
  std::filesystem::path executable;
  // The AppImage the program was started from; launched instead of the executable.
  std::optional<std::filesystem::path> appimage;
  // The user's "applications" folder, where the entry is kept.
  std::filesystem::path applications_dir;
};

// The target of this process: /proc/self/exe, $APPIMAGE when absolute, and
// "applications" in $XDG_DATA_HOME (or ".local/share" in the home directory).
core::Result<SchemeTarget> current_scheme_target();

// The entry's Exec value: the launch target as one quoted argument, escaped by the
// Desktop Entry rules, then " %u".
std::string scheme_exec_line(const std::filesystem::path& launch_target);

// Makes the desktop start the program with an opened `pelmar` link for the current
// user: writes or updates the desktop entry (rewritten only when its MIME types lack
// the scheme or its Exec differs; other groups and keys stay), then runs
// update-desktop-database on the folder and, if that could be started, xdg-mime to make
// the entry the scheme's default. Exit statuses are not examined. Each tool that runs
// past `tool_bound` is ended, with a line of standard error that names it
// (run_program_and_wait). Stops at the first failure and answers it.
core::Status register_url_scheme(const SchemeTarget& target,
                                 std::chrono::milliseconds tool_bound = kUnattendedProgramBound);

}  // namespace pelmar::app
