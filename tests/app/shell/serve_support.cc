/*
 * Helpers for tests that drive serve as a child process. Some run it once on prepared input or
 * read a live one to its end. Others pick answers and task events out of the parsed lines, and
 * read process facts from /proc. The rig starts a development service and writes the configuration
 * naming it; a sign-in saved in that directory must come after, since the client learns its server
 * there.
 */
#include "app/shell/serve_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "api/api_client.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "support/command_run.h"

extern char** environ;

namespace pelmar::app::testing {

// Members are initialized in declaration order, so the folder exists before its path goes into
// PATH; destruction runs in reverse and drops the folder last.
StandInChooser::StandInChooser(const char* script)
    : path_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()),
      // No portal: the stand-in is the chooser.
      bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent") {
  core::testing::put_file(dir_ / "zenity", script, 0755);
}

ServeRun run_serve(const core::testing::TempDir& dir, std::vector<std::string> args,
                   const std::string& input, const std::function<void()>& in_child) {
  core::testing::put_file(dir / "input", input, 0600);
  // argv will hold pointers into these strings, so args must be complete before the loop and
  // unchanged until the exec.
  args.insert(args.begin(), {PELMAR_DEV_BIN, "serve"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Both paths are built before the fork because making a string allocates, which the child may
  // not do.
  const std::string input_path = (dir / "input").string();
  const std::string output_path = (dir / "output").string();
  ServeRun run;
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    // A copy of a threaded process: async-signal-safe calls only.
    const int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 clears close-on-exec on the copies: descriptors 0 and 1 survive the exec while the two
    // originals close.
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) {
      _exit(127);
    }
    if (in_child) in_child();
    // Passing environ hands serve whatever variables the test has set at this moment.
    execve(argv.front(), argv.data(), environ);
    // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  run.status = core::testing::wait_for_exit(pid, kScriptExitLimit, "serve");
  const std::string output = core::testing::read_file(dir / "output");
  std::size_t start = 0;
  // For "a\nb\n" start goes 0, 2, 4 and ends at the size. For "a\nb" it stops at 2 of 3: "b" is
  // left out of lines and the check below fails.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "unterminated last line";
  return run;
}

std::int64_t proc_status_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer one it begins. stoll skips the blanks before
    // the number and stops at the unit after it.
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

std::optional<std::pair<char, pid_t>> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold spaces or ")", so the last one
  // counts: in "12 (a) b) S 1" it is at 8, and the state at 10.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  char state = '?';
  pid_t parent = 0;
  fields >> state >> parent;
  return std::pair{state, parent};
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process may end between the listing and this read; it then has no state and is passed
    // over.
    const auto state = process_state(pid);
    if (state && state->second == parent) children.push_back(pid);
  }
  return children;
}

std::string save_sign_in(const std::filesystem::path& config, std::string_view email,
                         std::string_view password) {
  auto storage = std::make_shared<core::AuthStorage>();
  storage->config_dir = config;
  storage->use_credential_store = false;
  auto client = core::new_api_client(storage);
  EXPECT_TRUE(client);
  if (!client) return {};
  auto tokens = core::request_email_login(**client, email, password);
  EXPECT_TRUE(tokens) << tokens.error().debug();
  if (!tokens) return {};
  // Copied first, as the next call moves the tokens away.
  std::string refresh = tokens->refresh_token;
  core::store_tokens(**client, std::move(*tokens));
  return refresh;
}

std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline) {
  std::vector<core::Json> lines;
  while (auto line = serve.next_line(deadline)) lines.push_back(std::move(*line));
  return lines;
}

Ended close_and_wait(core::testing::PelmarDevProcess& serve) {
  serve.close_input();
  const Clock::time_point closed = Clock::now();
  // One deadline covers both reading and waiting. Reading comes first so that serve cannot block
  // on a full output pipe instead of exiting.
  const Clock::time_point deadline = closed + kServeExitLimit;
  Ended ended;
  ended.lines = lines_to_end(serve, deadline);
  ended.status = serve.wait(deadline);
  ended.after = Clock::now() - closed;
  return ended;
}

// The pointer leads into `lines` and holds only while that vector is unchanged. The first match
// wins.
const core::Json* answer_of(const std::vector<core::Json>& lines, int id) {
  for (const core::Json& line : lines) {
    if (line.contains("id") && line["id"] == id) return &line;
  }
  return nullptr;
}

std::string payload_text(const core::Json& line, const char* key) {
  if (!line.contains("event") || !line.contains("payload") || !line["payload"].is_object()) {
    return {};
  }
  return line["payload"].value(key, "");
}

// A line that is no event yields an empty phase, so it never counts, even against an empty
// task_id.
bool ends_task(const core::Json& line, const std::string& task_id) {
  const std::string phase = payload_text(line, "phase");
  return payload_text(line, "taskId") == task_id &&
         (phase == "done" || phase == "cancelled" || phase == "error");
}

std::vector<core::Json> terminal_events(const std::vector<core::Json>& lines,
                                        const std::string& task_id) {
  std::vector<core::Json> found;
  for (const core::Json& line : lines) {
    if (ends_task(line, task_id)) found.push_back(line["payload"]);
  }
  return found;
}

ServeRig::ServeRig() {
  auto started = core::testing::DevServiceProcess::start(
      {"--account", std::string(kServeEmail) + ":" + kServePassword});
  EXPECT_TRUE(started) << started.error().debug();
  // After a failed start, service stays null and admin empty, so a test must not go on to use
  // them.
  if (!started) return;
  service = std::move(started).value();
  admin.emplace(service->port());
  std::filesystem::create_directories(config);
  EXPECT_TRUE(core::write_config_file(config, service->base_url()));
}

std::string ServeRig::start_watch_line(int id) const {
  const std::filesystem::path watched = dir / "watched";
  std::filesystem::create_directories(watched);
  return core::Json{
      {"id", id}, {"cmd", "start_watch"}, {"args", {{"job", {{"folder", watched.string()}}}}}}
      .dump();
}

std::size_t ServeRig::open_watch_sessions() const {
  const core::Json transfers = admin->get("/__dev/transfers")["transfers"];
  // Of an open watch, a closed watch and an open transfer that is no watch, only the first counts.
  return std::count_if(transfers.begin(), transfers.end(), [](const core::Json& t) {
    return t["watch"].get<bool>() && !t["closed"].get<bool>();
  });
}

}  // namespace pelmar::app::testing
