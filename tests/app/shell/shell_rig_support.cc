/*
 * Builds a complete shell for a test and records what it sends out. ShellRig::start creates the
 * parts in the order they depend on each other: the optional service, the configuration that needs
 * its port, the credential store and host, and last the state that setup_app makes from them.
 * Commands then go through the real dispatcher, while spawned bodies report from their own threads
 * into lists guarded by one mutex. Teardown runs the other way: tasks are cancelled, their threads
 * joined, and only then is the state destroyed.
 */
#include "shell_rig_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "api/session.h"
#include "api/stored_auth.h"
#include "shell/app_setup.h"
#include "shell/dispatcher.h"
#include "shell/progress_events.h"

namespace pelmar::app::testing {
namespace {

// Only a guard against a test that would otherwise hang: nothing here waits for time.
constexpr auto kHangGuard = std::chrono::seconds(60);

}  // namespace

// A payload without a phase reads as an empty one and so does not count as terminal.
bool is_terminal_event(const core::Json& payload) {
  const std::string phase = payload.value("phase", "");
  return phase == "done" || phase == "cancelled" || phase == "error";
}

// EXPECT_TRUE does not stop the test, so an error answer has to return null here; callers can then
// check is_object() before they use the result.
core::Json json_of(const CommandAnswer& answer) {
  EXPECT_TRUE(answer.ok()) << answer.text();
  if (!answer.ok()) return nullptr;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is not an object either.
  return core::Json::parse(answer.text(), nullptr, false);
}

// Spawned bodies may still be emitting events, which needs the mutex and the lists, so they must
// end before the members are destroyed.
RecordingShellHost::~RecordingShellHost() { join_workers(); }

// Called from worker threads as well as the test's own. The event is stored before the signal,
// under the same lock the waiters use, so a wakeup cannot be missed.
void RecordingShellHost::emit_event(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(name), payload_json});
  changed_.notify_all();
}

bool RecordingShellHost::wants_notifications() const {
  std::lock_guard lock(mu_);
  return wants_notifications_;
}

void RecordingShellHost::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  notices_.push_back(Notice{std::string(title), std::string(body)});
}

core::Result<std::vector<std::string>> RecordingShellHost::startup_links() const {
  std::lock_guard lock(mu_);
  return startup_links_;
}

core::Status RecordingShellHost::spawn(std::string label, std::function<void()> body) {
  return workers_.spawn(std::move(label), std::move(body));
}

// Only records the code; the test process keeps running.
void RecordingShellHost::request_exit(int code) {
  std::lock_guard lock(mu_);
  exit_requests_.push_back(code);
  changed_.notify_all();
}

std::vector<int> RecordingShellHost::exit_requests() const {
  std::lock_guard lock(mu_);
  return exit_requests_;
}

void RecordingShellHost::set_wants_notifications(bool wants) {
  std::lock_guard lock(mu_);
  wants_notifications_ = wants;
}

void RecordingShellHost::set_startup_links(core::Result<std::vector<std::string>> links) {
  std::lock_guard lock(mu_);
  startup_links_ = std::move(links);
}

// Returns a copy made under the lock, so the caller can walk it while workers go on emitting.
std::vector<RecordingShellHost::Event> RecordingShellHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingShellHost::Notice> RecordingShellHost::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::vector<core::Json> RecordingShellHost::progress_payloads() const {
  std::vector<core::Json> payloads;
  for (const Event& event : events()) {
    if (event.name != kProgressEventName) continue;
    auto parsed = core::parse_json(event.payload);
    // An unreadable payload becomes null instead of being left out, so the number and order of the
    // events stay right.
    payloads.push_back(parsed ? std::move(*parsed) : core::Json());
  }
  return payloads;
}

// Calls `match` with mu_ held, so `match` must not call back into this host: the mutex is not
// recursive and the thread would deadlock.
std::optional<core::Json> RecordingShellHost::wait_for_progress(
    const std::function<bool(const core::Json&)>& match) {
  std::unique_lock lock(mu_);
  // Lives outside the predicate so that each wakeup looks only at new events. If two events did
  // not match and a third arrives, the scan resumes at index 2. Starting at 0 is what lets earlier
  // events count.
  std::size_t seen = 0;
  std::optional<core::Json> found;
  const bool came = changed_.wait_for(lock, kHangGuard, [&] {
    for (; seen < events_.size(); ++seen) {
      if (events_[seen].name != kProgressEventName) continue;
      auto parsed = core::parse_json(events_[seen].payload);
      if (parsed && match(*parsed)) {
        found = std::move(*parsed);
        return true;
      }
    }
    return false;
  });
  if (!came) return std::nullopt;
  return found;
}

std::optional<core::Json> RecordingShellHost::wait_for_terminal(std::string_view task_id) {
  return wait_for_progress([task_id](const core::Json& payload) {
    return payload.value("taskId", "") == task_id && is_terminal_event(payload);
  });
}

void RecordingShellHost::join_workers() { workers_.join_all(); }

std::unique_ptr<ShellRig> ShellRig::start(ShellRigOptions options) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<ShellRig> rig(new ShellRig());
  if (options.with_service) {
    auto service = core::testing::DevServiceProcess::start(std::move(options.service_args));
    if (!service) {
      ADD_FAILURE() << "devservice: " << service.error().debug();
      return nullptr;
    }
    rig->service_ = std::move(*service);
    rig->admin_.emplace(rig->service_->port());
    // Has to come after the service has started, because the address contains its port, and before
    // setup_app builds the state over this directory.
    if (auto written = core::write_config_file(rig->config_dir(), rig->server_url()); !written) {
      ADD_FAILURE() << "config.json: " << written.error().debug();
      return nullptr;
    }
  }
  // The rig keeps its own share of the store and the host, so tests can inspect them while the
  // shell uses them.
  rig->credentials_ = std::make_shared<core::testing::MemoryCredentialStore>();
  rig->host_ = std::make_shared<RecordingShellHost>();

  AppSetupOptions setup;
  setup.config_dir = rig->config_dir();
  setup.environment.credentials = rig->credentials_;
  // Without a clock in the options the default in `setup` must stay, so a null pointer is not
  // copied over it.
  if (options.clock) setup.environment.clock = std::move(options.clock);
  setup.register_scheme = false;
  auto state = setup_app(rig->host_, std::move(setup));
  if (!state) {
    ADD_FAILURE() << "setup_app: " << state.error().debug();
    return nullptr;
  }
  rig->state_ = std::move(*state);
  return rig;
}

std::unique_ptr<ShellRig> ShellRig::start_offline() {
  ShellRigOptions options;
  options.with_service = false;
  return start(std::move(options));
}

ShellRig::~ShellRig() {
  // Task bodies hold references into the state: every one ends before it goes.
  if (state_) state_->tasks->cancel_all();
  // Cancelling comes first, so the join does not have to wait for a whole transfer. The null
  // checks matter when start() gives up halfway and destroys a rig that has no host or state yet.
  if (host_) host_->join_workers();
}

std::string ShellRig::server_url() const { return service_ ? service_->base_url() : ""; }

CommandAnswer ShellRig::call(std::string_view name, std::string args_json) {
  // Shared with the answer callback, which may still come after the test gave up.
  struct Pending {
    std::mutex mu;
    std::condition_variable answered;
    std::optional<CommandAnswer> answer;
  };
  auto pending = std::make_shared<Pending>();
  // The lock is not held during the dispatch, so a command may answer at once on this thread
  // without deadlocking.
  const bool handled =
      dispatch_command(*state_, name, std::move(args_json), [pending](CommandAnswer got) {
        std::lock_guard lock(pending->mu);
        pending->answer = std::move(got);
        pending->answered.notify_all();
      });
  if (!handled) return command_not_found(name);
  std::unique_lock lock(pending->mu);
  // The predicate is tested before any waiting, so an answer that came during the dispatch returns
  // immediately.
  if (!pending->answered.wait_for(lock, kHangGuard, [&] { return pending->answer.has_value(); })) {
    ADD_FAILURE() << "command " << name << " gave no answer within a minute";
    return CommandAnswer::error("no answer");
  }
  return std::move(*pending->answer);
}

// Works on the client directly instead of dispatching a command. If the login fails, PELMAR_TRY
// returns the error before any tokens are stored.
core::Status ShellRig::sign_in(std::string_view email, std::string_view password) {
  core::AuthTokensResp tokens =
      PELMAR_TRY(core::request_email_login(*state_->client, email, password));
  core::store_tokens(*state_->client, std::move(tokens));
  return core::ok_status();
}

}  // namespace pelmar::app::testing
