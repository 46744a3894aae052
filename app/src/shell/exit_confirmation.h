#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "shell_host.h"
#include "task_registry.h"

namespace pelmar::app {

inline constexpr std::string_view kUnknownActionText = "Unknown transfer action";

// The question's title for an action id (compared byte for byte), or nullopt for an id
// that is not one of the five.
std::optional<std::string_view> active_action_title(std::string_view action);

// Asks the desktop's two-button question for `action` in a window of its own and waits
// for it (call it on a worker). True only when the user chose "Continue"; a dialog that
// cannot be shown counts as declined. An unknown action is refused with
// kUnknownActionText, and nothing is shown.
Refusable<bool> confirm_active_action_dialog(std::string_view action);

// Holds exits back while transfers run and asks the user once at a time.
class ExitConfirmation {
 public:
  // Whether an exit request with `code` may proceed now: the user already agreed, no
  // task is registered, or it is the restart after an installed update.
  bool exit_passes(int code, const TaskRegistry& tasks) const;

  // Called after a close or exit was held back. Starts the question on a worker of
  // `host` unless one is pending; "Continue" marks the exit as agreed and asks `host` to
  // exit with status 0. Answers true when there is no main window to ask over: the
  // caller then lets its exit through, so the process never lingers without a window.
  bool request(ShellHost& host);

 private:
  std::atomic<bool> exit_confirmed_{false};
  std::atomic<bool> dialog_open_{false};
};

}  // namespace pelmar::app
