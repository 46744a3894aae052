// `pelmar-dev serve` at the end of its input, and with more commands than it runs at
// once: a child process fed through a pipe, against the development service or a server
// that never answers.
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "api/stored_auth.h"
#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/loopback_server.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::DevServiceAdmin;
using core::testing::PelmarDevProcess;
using core::testing::put_file;
using core::testing::TempDir;
using core::testing::wait_until;
using testing::answer_of;
using testing::close_and_wait;
using testing::Ended;
using testing::ends_task;
using testing::lines_to_end;
using testing::payload_text;
using testing::terminal_events;
using Clock = PelmarDevProcess::Clock;
using Rig = testing::ServeRig;

constexpr const char* kEmail = testing::kServeEmail;
constexpr const char* kPassword = testing::kServePassword;
constexpr const char* kRefreshPath = "/api/desktop/v1/auth/refresh";
constexpr auto kGrace = testing::kServeGrace;

// A configuration directory whose server is `origin`, with a saved sign-in for it whose
// access token must first be refreshed.
fs::path config_for_server(const TempDir& dir, const std::string& origin) {
  const auto config = dir / "config";
  fs::create_directories(config);
  EXPECT_TRUE(core::write_config_file(config, origin));
  put_file(config / core::kAuthFileName,
           Json{{"serverUrl", origin}, {"refreshToken", "refresh"}, {"user", nullptr}}.dump(),
           0600);
  return config;
}

// The refresh token saved in `config`, or nullopt when none is.
std::optional<std::string> saved_refresh_token(const fs::path& config) {
  const auto file = core::read_auth_file(config / core::kAuthFileName);
  return file ? file->refresh_token : std::nullopt;
}

// The status the service answers a refresh with `token` with: 200 while it holds the
// sign-in, 401 once the token was spent or revoked.
int refresh_status(const core::testing::DevServiceProcess& service, const std::string& token) {
  httplib::Client http("127.0.0.1", service.port());
  const auto result =
      http.Post(kRefreshPath, Json{{"refreshToken", token}}.dump(), "application/json");
  return result ? result->status : -1;
}

// What the saved sign-in is once serve has exited.
enum class SignInAfter {
  Renewed,  // a refresh token other than the one before, which the service takes
  Kept,     // the one before, which the service still takes
  Removed,  // none, and the service refuses the one before
};

// When the input closes after the command was written.
enum class CloseAfter {
  Writing,  // at once
  // once the service's fault acted on the first request written (the command is written
  // after that when others come before it)
  FaultFired,
  Watching,  // once the task's watch runs
};

struct EndOfInputCase {
  const char* name;
  bool signed_in;  // a sign-in saved before serve starts
  Json fault;      // added to the service before the command; null for none
  const char* cmd;
  Json args;
  CloseAfter close_after;
  std::string want;           // "ok", or the error text of the answer
  std::string want_task_end;  // the task's last phase, for a command that starts one
  SignInAfter want_sign_in;
  bool grace_runs_out;  // the exit comes once the grace is over, not before
  // Requests {"cmd", "args"} written before the command, each of which must be answered.
  std::vector<Json> before = {};
};

// `count` requests of `cmd` whose arguments carry `pad_bytes` of padding.
std::vector<Json> requests(int count, const char* cmd, std::size_t pad_bytes = 0) {
  const Json args = pad_bytes == 0 ? Json::object() : Json{{"pad", std::string(pad_bytes, 'x')}};
  return std::vector<Json>(count, Json{{"cmd", cmd}, {"args", args}});
}

std::vector<Json> joined(std::vector<Json> first, const std::vector<Json>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The end of the input means no more commands: what was asked is finished (a token the
// service rotated meanwhile is saved, a sign-out reaches the service, a watch closes its
// session), and only what the service holds past the grace is cut short.
TEST(ServeEndTest, TheEndOfTheInputFinishesWhatWasAsked) {
  auto stall = [](const char* method, const char* path, int ms) {
    return Json{{"method", method}, {"path", path}, {"delayMs", ms}};
  };
  const Json none = Json::object();
  const Json login = {{"email", kEmail}, {"password", kPassword}};
  // The task sleeps out a 429's wait, which nothing cuts short: the process ends it.
  const Json too_many = {{"method", "GET"}, {"path", "*/manifest"}, {"status", 429}};
  const Json download = {{"downloadId", "d"}};
  const auto health_stall = [](int ms) {
    return Json{
        {"method", "GET"}, {"path", "/api/desktop/v1/health"}, {"delayMs", ms}, {"times", -1}};
  };
  // Every running place taken by a command that the service holds.
  const std::vector<Json> stalled = requests(32, "test_server");
  constexpr std::size_t kMiB = 1024 * 1024;
  const EndOfInputCase cases[] = {
      {"a piped login", false, nullptr, "login", login, CloseAfter::Writing, "ok", "",
       SignInAfter::Renewed, false},
      {"a refresh in flight, the service slowed", true, stall("POST", kRefreshPath, 1500),
       "list_incoming", none, CloseAfter::FaultFired, "ok", "", SignInAfter::Renewed, false},
      {"a running watch", true, nullptr, "start_watch", none, CloseAfter::Watching, "ok", "done",
       SignInAfter::Renewed, false},
      {"logout, the service slowed", true, stall("POST", "/api/desktop/v1/auth/logout", 300),
       "logout", none, CloseAfter::Writing, "ok", "", SignInAfter::Removed, false},
      {"a service that never answers", true, stall("POST", kRefreshPath, 60000), "list_incoming",
       none, CloseAfter::FaultFired, "cancelled", "", SignInAfter::Kept, true},
      {"a task waiting after a 429", true, too_many, "start_download", download,
       CloseAfter::FaultFired, "ok", "", SignInAfter::Renewed, true},
      // Its task starts after the end has begun: the end cancels it all the same.
      {"a watch behind commands the service holds", true, health_stall(3000), "start_watch", none,
       CloseAfter::Writing, "ok", "done", SignInAfter::Renewed, false, stalled},
      // The sign-out waits for the task to stop, which it does not before the last stop.
      {"logout behind a task waiting after a 429",
       true,
       too_many,
       "logout",
       none,
       CloseAfter::FaultFired,
       "cancelled",
       "",
       SignInAfter::Renewed,
       true,
       {{{"cmd", "start_download"}, {"args", download}}}},
      // The reader waits for memory when the input closes.
      {"more lines than the waiting budget",
       true,
       health_stall(60000),
       "test_server",
       {{"pad", std::string(kMiB, 'x')}},
       CloseAfter::Writing,
       "cancelled",
       "",
       SignInAfter::Kept,
       true,
       joined(stalled, requests(15, "test_server", kMiB))},
  };
  for (const EndOfInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.service);
    const std::string before = c.signed_in ? rig.sign_in() : "";
    if (!c.fault.is_null()) rig.admin->add_fault(c.fault);
    // The folders the tasks use are the case's own.
    const auto own_folders = [&](Json args) {
      if (args.contains("downloadId")) args["destDir"] = (rig.dir / "down").string();
      return args;
    };
    Json args = own_folders(c.args);
    if (std::string_view(c.cmd) == "start_watch") {
      args["job"]["folder"] = (rig.dir / "watched").string();
      fs::create_directories(rig.dir / "watched");
    }

    PelmarDevProcess serve({"serve", "--config-dir", rig.config.string()}, /*with_input=*/true);
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      serve.write_line(Json{
          {"id", 100 + i}, {"cmd", c.before[i]["cmd"]}, {"args", own_folders(c.before[i]["args"])}}
                           .dump());
    }
    const auto fault_fired = [&] {
      return wait_until([&] { return rig.admin->faults_fired() >= 1; }, std::chrono::seconds(30),
                        "the service's fault to act");
    };
    if (c.close_after == CloseAfter::FaultFired && !c.before.empty()) {
      ASSERT_TRUE(fault_fired());
    }
    serve.write_line(Json{{"id", 1}, {"cmd", c.cmd}, {"args", args}}.dump());
    std::vector<Json> seen;  // read before the close
    if (c.close_after == CloseAfter::FaultFired) {
      ASSERT_TRUE(fault_fired());
    } else if (c.close_after == CloseAfter::Watching) {
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
      while (seen.empty() || payload_text(seen.back(), "phase") != "watching") {
        auto line = serve.next_line(deadline);
        ASSERT_TRUE(line) << "the watch never ran";
        seen.push_back(std::move(*line));
      }
    }
    Ended ended = close_and_wait(serve);
    ended.lines.insert(ended.lines.begin(), seen.begin(), seen.end());

    EXPECT_EQ(ended.status, 0);
    if (c.grace_runs_out) {
      EXPECT_GE(ended.after, kGrace);
    } else {
      EXPECT_LT(ended.after, kGrace);
    }
    const Json* answer = answer_of(ended.lines, 1);
    ASSERT_NE(answer, nullptr) << "no answer";
    if (c.want == "ok") {
      EXPECT_TRUE(answer->contains("ok")) << answer->dump();
    } else {
      EXPECT_EQ(answer->value("error", ""), c.want) << answer->dump();
    }
    if (!c.want_task_end.empty()) {
      ASSERT_TRUE(answer->contains("ok") && (*answer)["ok"].is_string()) << answer->dump();
      const std::vector<Json> ends = terminal_events(ended.lines, (*answer)["ok"]);
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0]["phase"], c.want_task_end) << ends[0].dump();
      // One started after the grace has no request left to open its session with.
      if (!c.grace_runs_out) {
        EXPECT_EQ(rig.admin->get("/__dev/transfers")["transfers"].size(), 1u);
      }
    }
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      EXPECT_NE(answer_of(ended.lines, static_cast<int>(100 + i)), nullptr) << "no answer to " << i;
    }
    EXPECT_EQ(rig.open_watch_sessions(), 0u);

    const std::optional<std::string> saved = saved_refresh_token(rig.config);
    switch (c.want_sign_in) {
      case SignInAfter::Renewed:
        EXPECT_NE(saved.value_or(before), before);
        EXPECT_EQ(refresh_status(*rig.service, saved.value_or("")), 200);
        break;
      case SignInAfter::Kept:
        EXPECT_EQ(saved, before);
        EXPECT_EQ(refresh_status(*rig.service, before), 200);
        break;
      case SignInAfter::Removed:
        EXPECT_EQ(saved, std::nullopt);
        EXPECT_EQ(refresh_status(*rig.service, before), 401);
        break;
    }
  }
}

// A cancel is read and served at once however many commands wait on the service: it is
// the way to stop a task whose requests hang. Its answer comes while every running place
// is still held (the service holds them for a minute), whatever the machine's pace.
TEST(ServeEndTest, ACancelIsServedAtOnceBehindCommandsThatHang) {
  constexpr int kHanging = 48;  // more than serve runs at once
  constexpr std::uint64_t kRunningLimit = 32;
  Rig rig;
  ASSERT_TRUE(rig.service);
  rig.sign_in();
  PelmarDevProcess serve({"serve", "--config-dir", rig.config.string()}, /*with_input=*/true);
  serve.write_line(rig.start_watch_line(1));
  std::vector<Json> lines;
  const auto read_until = [&](const std::function<bool(const Json&)>& wanted,
                              Clock::time_point deadline) -> std::optional<Json> {
    while (auto line = serve.next_line(deadline)) {
      lines.push_back(*line);
      if (wanted(*line)) return line;
    }
    return std::nullopt;
  };
  const auto answer = read_until([](const Json& l) { return l.contains("id") && l["id"] == 1; },
                                 Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(answer && answer->contains("ok") && (*answer)["ok"].is_string());
  const std::string task = (*answer)["ok"];
  ASSERT_TRUE(read_until([&](const Json& l) { return payload_text(l, "phase") == "watching"; },
                         Clock::now() + std::chrono::seconds(30)));

  rig.admin->add_fault(
      {{"method", "GET"}, {"path", "/api/desktop/v1/health"}, {"delayMs", 60000}, {"times", -1}});
  for (int i = 0; i < kHanging; ++i) {
    serve.write_line(Json{{"id", 100 + i}, {"cmd", "test_server"}}.dump());
  }
  ASSERT_TRUE(wait_until([&] { return rig.admin->faults_fired() >= kRunningLimit; },
                         std::chrono::seconds(30), "every running place to hang"));

  for (const auto& [id, cmd, args] : {std::tuple(2, "cancel_task", Json{{"taskId", task}}),
                                      std::tuple(3, "get_config", Json::object())}) {
    SCOPED_TRACE(cmd);
    serve.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto answered =
        read_until([id = id](const Json& l) { return l.contains("id") && l["id"] == id; },
                   Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(answered) << "no answer";
    EXPECT_TRUE(answered->contains("ok")) << answered->dump();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const Json& l) {
                              return l.contains("id") && l["id"].is_number_integer() &&
                                     l["id"] >= 100;
                            }),
              0)
        << "it waited for a running place";
  }
  // The cancel reached the watch, which closed its session.
  const auto ended = read_until([&](const Json& l) { return ends_task(l, task); },
                                Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the watch did not end";
  EXPECT_EQ((*ended)["payload"]["phase"], "done");
  EXPECT_EQ(rig.open_watch_sessions(), 0u);
  EXPECT_EQ(rig.admin->faults_fired(), kRunningLimit);

  // Let the service answer: every hanging command answers as its turn comes.
  rig.admin->reset();
  const Ended rest = close_and_wait(serve);
  EXPECT_EQ(rest.status, 0);
  EXPECT_LT(rest.after, kGrace);
  lines.insert(lines.end(), rest.lines.begin(), rest.lines.end());
  for (int i = 0; i < kHanging; ++i) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const Json& l) {
      return l.contains("id") && l["id"] == 100 + i;
    });
    ASSERT_NE(found, lines.end()) << "no answer to test_server " << i;
    EXPECT_TRUE(found->contains("ok")) << found->dump();
  }
}

// Nothing keeps serve long once its input is closed: a command and a task waiting on a
// service that never answers (a request gives up only after 300 s without a byte) end
// once the grace is over, the command answered "cancelled", the task with one last event.
TEST(ServeEndTest, ClosingTheInputEndsRequestsToAServerThatNeverAnswers) {
  core::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  TempDir dir;
  const auto config = config_for_server(dir, "http://127.0.0.1:" + std::to_string(silent.port()));
  PelmarDevProcess serve({"serve", "--config-dir", config.string()}, /*with_input=*/true);
  serve.write_line(R"({"id":1,"cmd":"test_server"})");
  // The download's first request is the refresh of the sign-in.
  serve.write_line(R"({"id":2,"cmd":"start_download","args":{"downloadId":"d","destDir":)" +
                   Json((dir / "down").string()).dump() + "}}");
  ASSERT_TRUE(wait_until([&] { return silent.connections() >= 2; }, std::chrono::seconds(60),
                         "both requests to reach the server"));
  const Ended ended = close_and_wait(serve);
  EXPECT_EQ(ended.status, 0);
  EXPECT_GE(ended.after, kGrace);

  const Json* tested = answer_of(ended.lines, 1);
  ASSERT_NE(tested, nullptr);
  EXPECT_EQ(tested->value("error", ""), "cancelled") << tested->dump();
  const Json* started = answer_of(ended.lines, 2);
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(started->contains("ok") && (*started)["ok"].is_string()) << started->dump();
  EXPECT_EQ(terminal_events(ended.lines, (*started)["ok"]).size(), 1u);
}

// Commands that never end (each waits on a silent server) take up the running places;
// the lines after them wait their turn without a thread each, the cap holds while they
// wait, and every one is answered once the input closes.
TEST(ServeEndTest, CommandsBeyondTheRunningLimitWaitTheirTurnAndAreEachAnswered) {
  constexpr std::size_t kRunningLimit = 32;  // serve's limit of commands at once
  constexpr int kCommands = 300;
  core::testing::SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  TempDir dir;
  const auto config = config_for_server(dir, "http://127.0.0.1:" + std::to_string(silent.port()));
  PelmarDevProcess serve({"serve", "--config-dir", config.string()}, /*with_input=*/true);
  for (int i = 0; i < kCommands; ++i) {
    serve.write_line(R"({"id":)" + std::to_string(i) + R"(,"cmd":"test_server"})");
  }
  ASSERT_TRUE(wait_until([&] { return silent.connections() >= kRunningLimit; },
                         std::chrono::seconds(60), "the running commands to reach the server"));
  // Still no more than the limit half a second later: the cap does not lapse while the
  // commands behind it wait.
  const Clock::time_point watch_until = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < watch_until) {
    ASSERT_LE(silent.connections(), kRunningLimit);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The main thread, the running commands, and a few of the libraries' own.
  const std::int64_t threads = testing::proc_status_figure(serve.pid(), "Threads");
  EXPECT_LE(threads, static_cast<std::int64_t>(kRunningLimit) + 16);

  const Ended ended = close_and_wait(serve);
  EXPECT_EQ(ended.status, 0);
  std::vector<bool> answered(kCommands, false);
  for (const Json& line : ended.lines) {
    ASSERT_TRUE(line.contains("id") && line["id"].is_number_integer()) << line.dump();
    EXPECT_EQ(line.value("error", ""), "cancelled") << line.dump();
    answered.at(line["id"].get<int>()) = true;
  }
  EXPECT_EQ(ended.lines.size(), static_cast<std::size_t>(kCommands));
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCommands);
}

}  // namespace
}  // namespace pelmar::app
