#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/pelmar_dev_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelmar::app::testing {

using Clock = core::testing::PelmarDevProcess::Clock;

inline constexpr const char* kServeEmail = "serve@example.com";
inline constexpr const char* kServePassword = "pw123456";
// What serve gives the commands and tasks still running when its input closes, and the
// longest it may take to exit after that.
inline constexpr auto kServeGrace = std::chrono::seconds(10);
inline constexpr auto kServeExitLimit = std::chrono::seconds(15);

// A `frontend_ready` request, and the line that it makes serve write to its standard error.
inline constexpr const char* kFrontendReady =
    R"({"cmd":"frontend_ready","args":{"elementCount":60,)"
    R"("activeScreen":"screen-receive","theme":"dark"}})";
inline constexpr const char* kFrontendReadyLine =
    "[pelmar] frontend ready (60 elements, screen-receive, dark)";

// A stand-in file chooser, found on PATH while this lives, that runs `script`; no
// session bus, so no portal answers first.
class StandInChooser {
 public:
  explicit StandInChooser(const char* script);

  // The folder of stand-ins, first on PATH, where more of them may go.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv path_;
  core::testing::ScopedEnv bus_;
};

// A file chooser that stays open as long as the serve that opened it runs. Hundreds may
// run at once: each is one process that waits, not a loop that starts one a second.
inline constexpr const char* kChooserLeftOpen =
    "#!/bin/sh\nexec tail -f /dev/null --pid=\"$PPID\"\n";

// The lines that a run of serve wrote, and its exit status.
struct ServeRun {
  int status = -1;
  std::vector<std::string> lines;
};

// The commands of run_serve() answer at once, or their tasks end at the cancel that the
// end of the input brings: serve exits long before the grace it gives what still runs.
inline constexpr auto kScriptExitLimit = std::chrono::seconds(10);

// Runs serve with `input` as its whole standard input and waits for it to exit, within
// kScriptExitLimit; both streams are files in `dir`. `in_child` runs in serve's process
// just before the exec, to give it what a parent may hand on (a limit, a signal's action,
// a system call filter): async-signal-safe calls only.
ServeRun run_serve(const core::testing::TempDir& dir, std::vector<std::string> args,
                   const std::string& input, const std::function<void()>& in_child = {});

// One figure of /proc/<pid>/status ("Threads", "VmSize" in kB), or -1.
std::int64_t proc_status_figure(pid_t pid, const std::string& name);

// The state of process `pid` (R, S, D, Z...), and its parent; none once it is gone.
std::optional<std::pair<char, pid_t>> process_state(pid_t pid);

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// Signs in by e-mail as the application would, to the server that the configuration
// directory `config` names, and saves the sign-in there, where serve finds it. Answers
// the refresh token, or an empty one after recording a test failure.
std::string save_sign_in(const std::filesystem::path& config, std::string_view email,
                         std::string_view password);

// The lines of serve's output up to its end, parsed; those read by `deadline` when it
// comes first.
std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline);

struct Ended {
  std::vector<core::Json> lines;
  int status = -1;
  Clock::duration after{};  // from the close of the input to the exit
};

// Closes serve's input and reads it to its end. One still running past the exit limit
// fails the test and is killed.
Ended close_and_wait(core::testing::PelmarDevProcess& serve);

// The answer line of the request whose id is `id`, or null.
const core::Json* answer_of(const std::vector<core::Json>& lines, int id);

// The text member `key` of an event line's payload; empty for any other line.
std::string payload_text(const core::Json& line, const char* key);

// Whether `line` is the last event of the task `task_id`.
bool ends_task(const core::Json& line, const std::string& task_id);

// The payloads of the last events of `task_id`: one, unless the task went wrong.
std::vector<core::Json> terminal_events(const std::vector<core::Json>& lines,
                                        const std::string& task_id);

// The development service with one account, and a configuration directory that names it.
struct ServeRig {
  ServeRig();

  // Saves a sign-in where serve finds it; answers its refresh token.
  std::string sign_in() { return save_sign_in(config, kServeEmail, kServePassword); }
  std::size_t open_watch_sessions() const;
  // The request line, under `id`, that starts a watch of a folder of the rig's own (made
  // first).
  std::string start_watch_line(int id) const;

  core::testing::TempDir dir;
  std::filesystem::path config = dir / "config";
  std::unique_ptr<core::testing::DevServiceProcess> service;
  std::optional<core::testing::DevServiceAdmin> admin;
};

}  // namespace pelmar::app::testing
