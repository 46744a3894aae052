#include "serve_command.h"

#include <poll.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/stderr_line.h"
#include "base/task.h"
#include "command_flags.h"
#include "command_slots.h"
#include "shell/app_setup.h"
#include "shell/dispatcher.h"
#include "shell/raw_json_member.h"

namespace pelmar::dev {
namespace {

constexpr std::string_view kRegisterScheme = "--register-scheme";
constexpr std::string_view kMaxLineBytes = "--max-line-bytes";
// Commands running at once. The page keeps a handful in flight; a client that sends
// thousands without reading the answers holds up its own input instead of piling up
// threads (and their stacks) here.
constexpr std::size_t kMaxRunningCommands = 32;

enum class LineRead { Line, TooLong, End };

// The next line of `input` without its line break. A line longer than `cap` (the
// page's largest requests, a selection of many paths, are far below the default) is
// consumed to its end but not kept (TooLong), so one bad line costs no more memory
// than a good one and the lines after it are served.
LineRead read_request_line(std::istream& input, std::string& line, std::size_t cap) {
  line.clear();
  std::streambuf& buffer = *input.rdbuf();
  bool too_long = false;
  for (int c = buffer.sbumpc();; c = buffer.sbumpc()) {
    if (c == std::char_traits<char>::eof()) {
      if (!too_long && line.empty()) return LineRead::End;
      break;
    }
    if (c == '\n') break;
    if (line.size() == cap) {
      too_long = true;
      line = std::string();
    }
    if (!too_long) line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

std::string json_text(const core::Json& value) {
  return core::write_json(value, core::JsonStyle::Compact);
}

// The program's host for the shell: events and answers become lines of standard output
// (one lock, so lines never interleave); there is no window, so nothing is notified.
class LineHost final : public app::ShellHost {
 public:
  explicit LineHost(std::vector<std::string> links) : links_(std::move(links)) {}

  void emit_event(std::string_view name, const std::string& payload_json) override {
    write_line(R"({"event":)" + json_text(core::Json(name)) + R"(,"payload":)" + payload_json +
               "}");
  }
  bool wants_notifications() const override { return false; }
  void notify(std::string_view, std::string_view) override {}
  core::Result<std::vector<std::string>> startup_links() const override { return links_; }
  core::Status spawn(std::string label, std::function<void()> body) override {
    workers_.join_finished();
    return workers_.spawn(std::move(label), std::move(body));
  }
  // No window and no confirmation on the command line: the process ends as asked.
  void request_exit(int code) override {
    std::fflush(stdout);
    std::_Exit(code);
  }
  bool has_main_window() const override { return false; }
  void present_main_window() override {}
  std::string parent_window_handle() const override { return {}; }

  void write_line(const std::string& line) {
    std::lock_guard lock(output_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // The client is gone: every task is cancelled and every request, a command's too,
  // ends at once, so that no exit waits for a server.
  void begin_exit(app::TaskRegistry& tasks) {
    tasks.cancel_all();
    core::end_all_http_requests();
  }

  // Stops everything and waits for every worker. A start command still running may
  // register its task after the cancel, so the registry is cancelled again whenever a
  // worker ends.
  void stop_all(app::TaskRegistry& tasks) {
    begin_exit(tasks);
    while (workers_.join_next()) tasks.cancel_all();
  }

 private:
  const std::vector<std::string> links_;
  std::mutex output_mutex_;
  core::JoinSet<void> workers_;
};

void answer(LineHost& host, const std::string& id, const app::CommandAnswer& got) {
  if (got.ok()) {
    host.write_line(R"({"id":)" + id + R"(,"ok":)" + got.text() + "}");
  } else {
    host.write_line(R"({"id":)" + id + R"(,"error":)" + json_text(core::Json(got.text())) + "}");
  }
}

// Whether the writer of `fd` has closed it (a pipe or a socket; a file never hangs up),
// although lines may still wait in it unread.
bool input_hung_up(int fd) {
  pollfd input{.fd = fd, .events = 0, .revents = 0};
  return poll(&input, 1, 0) == 1 && (input.revents & POLLHUP) != 0;
}

// One request line: its command goes to the dispatcher with the raw text of its
// arguments, so that the readers see the arguments exactly as written. The command
// keeps `slot` until it has answered.
void serve_line(app::AppState& state, LineHost& host, const std::string& line,
                const CommandSlots::Slot& slot) {
  const core::Result<core::Json> request = core::parse_json(line);
  if (!request || !request->is_object()) {
    const std::string why = request ? "a request is a JSON object" : request.error().text();
    answer(host, "null", app::CommandAnswer::error("invalid request: " + why));
    return;
  }
  // The id goes back exactly as it was written: read as a number, a long one would
  // come back rounded.
  const std::string id =
      request->contains("id") ? std::string(*app::raw_json_member(line, "id")) : "null";
  const auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    answer(host, id, app::CommandAnswer::error("invalid request: \"cmd\" must be a string"));
    return;
  }
  std::string args = "{}";
  if (request->contains("args")) args = std::string(*app::raw_json_member(line, "args"));

  const std::string name = cmd->get<std::string>();
  const bool handled = app::dispatch_command(
      state, name, std::move(args),
      [&host, id, slot](app::CommandAnswer got) { answer(host, id, got); });
  if (!handled) answer(host, id, app::command_not_found(name));
}

}  // namespace

core::Result<ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions options;
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (arg == kRegisterScheme) {
      options.register_scheme = true;
    } else {
      rest.push_back(arg);
    }
  }
  const CommandFlags flags = PELMAR_TRY(parse_command_flags(rest, {"--config-dir", kMaxLineBytes}));
  if (auto dir = flags.value("--config-dir")) {
    if (dir->empty()) return misuse("--config-dir needs a directory");
    options.config_dir = std::move(*dir);
  }
  if (auto cap = flags.value(kMaxLineBytes)) {
    const char* end = cap->data() + cap->size();
    const auto [stop, ec] = std::from_chars(cap->data(), end, options.max_line_bytes);
    if (ec != std::errc() || stop != end || options.max_line_bytes == 0) {
      return misuse("--max-line-bytes needs a positive number");
    }
  }
  options.links = flags.words;
  return options;
}

int run_serve_command(const ServeOptions& options, std::istream& input, int input_fd) {
  auto host = std::make_shared<LineHost>(options.links);
  app::AppSetupOptions setup;
  setup.config_dir = options.config_dir;
  // A driver run never touches the user's credential store: the sign-in stays in the
  // configuration directory.
  setup.use_credential_store = false;
  setup.register_scheme = options.register_scheme;
  core::Result<std::unique_ptr<app::AppState>> state = app::setup_app(host, std::move(setup));
  if (!state) {
    core::write_stderr_line("pelmar-dev: " + core::describe_error(state.error()));
    return 1;
  }

  app::TaskRegistry& tasks = *(*state)->tasks;
  // Lines wait for a free place unread; a client that closes its end meanwhile is gone,
  // and the lines it left are served as the exit allows, each still answered.
  CommandSlots slots(kMaxRunningCommands);
  const auto waiting = [&] {
    if (input_hung_up(input_fd)) host->begin_exit(tasks);
  };
  std::string line;
  for (LineRead read;
       (read = read_request_line(input, line, options.max_line_bytes)) != LineRead::End;) {
    if (read == LineRead::TooLong) {
      answer(*host, "null",
             app::CommandAnswer::error("invalid request: a request line is longer than " +
                                       std::to_string(options.max_line_bytes) + " bytes"));
      continue;
    }
    serve_line(**state, *host, line, slots.take(waiting));
  }
  host->stop_all(tasks);
  return 0;
}

}  // namespace pelmar::dev
