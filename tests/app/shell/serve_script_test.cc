// `pelmar-dev serve` fed as a script feeds it: lines written all at once that depend on
// each other, and readers of its output that go away, never read or read slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/stored_auth.h"
#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/pelmar_dev_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::PelmarDevProcess;
using core::testing::put_file;
using testing::Clock;

// How soon a reader that leaves is seen and a watch has closed its session: within 100 ms,
// then the watch's own closing steps (a quarter of this on a loaded machine), well before
// the watch's next line would find the reader gone.
constexpr auto kReaderGoneSeen = std::chrono::seconds(1);

struct ScriptLine {
  const char* cmd;
  Json args;
  // What its answer must be: members that its "ok" object holds, "done" for a task id
  // whose task ends done, or null for any "ok"...
  Json want;
  // ...unless this is the text of its "error".
  const char* want_error = nullptr;
};

struct ScriptCase {
  const char* name;
  bool signed_in;  // a sign-in saved before serve starts
  std::vector<ScriptLine> lines;
  // The input stays open until the last task has ended, which the end of the input
  // would otherwise cancel.
  bool tasks_finish_first;
};

// A command read after one that changes the account sees the change, and a command that
// changes it waits for the commands read before it: a script needs no pauses.
TEST(ServeScriptTest, LinesPipedTogetherRunInTheOrderTheyDependOn) {
  testing::ServeRig rig;
  ASSERT_TRUE(rig.service);
  const std::string server = rig.service->base_url();
  const Json login = {{"email", testing::kServeEmail}, {"password", testing::kServePassword}};
  const fs::path file = rig.dir / "sent.txt";
  put_file(file, "some bytes", 0600);
  const Json upload = {{"job", {{"paths", {file.string()}}}}};
  const Json signed_in = {{"loggedIn", true}};
  const Json signed_out = {{"loggedIn", false}};
  const ScriptCase cases[] = {
      {"the server, a sign-in and a listing",
       false,
       {{"set_server_url", {{"url", server}}, {{"serverUrl", server}, {"loggedIn", false}}},
        {"login", login, signed_in},
        {"list_incoming", Json::object(), nullptr}},
       false},
      {"a sign-in and an upload",
       false,
       {{"login", login, signed_in}, {"start_upload", upload, "done"}},
       true},
      {"a sign-out and the view",
       true,
       {{"logout", Json::object(), nullptr}, {"get_config", Json::object(), signed_out}},
       false},
      // It waits for the sign-in, and its answer lets the sign-out start.
      {"an unknown command between account changes",
       false,
       {{"login", login, signed_in},
        {"no_such_command", Json::object(), nullptr, "Command no_such_command not found"},
        {"logout", Json::object(), nullptr},
        {"get_config", Json::object(), signed_out}},
       false},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a configuration of its own, its server elsewhere when the
    // script sets it.
    const core::testing::TempDir dir;
    const fs::path config = dir / "config";
    fs::create_directories(config);
    ASSERT_TRUE(core::write_config_file(config, c.lines.front().cmd == std::string("set_server_url")
                                                    ? "http://127.0.0.1:9"
                                                    : server));
    if (c.signed_in) {
      ASSERT_FALSE(
          testing::save_sign_in(config, testing::kServeEmail, testing::kServePassword).empty());
    }
    PelmarDevProcess serve({"serve", "--config-dir", config.string()}, /*with_input=*/true);
    std::string script;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      script += Json{{"id", i}, {"cmd", c.lines[i].cmd}, {"args", c.lines[i].args}}.dump() + "\n";
    }
    script.pop_back();
    serve.write_line(script);  // in one write, as a pipe would bring it
    std::vector<Json> seen;
    if (c.tasks_finish_first) {
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
      while (seen.empty() || !seen.back().contains("event") ||
             !testing::ends_task(seen.back(), testing::payload_text(seen.back(), "taskId"))) {
        auto line = serve.next_line(deadline);
        ASSERT_TRUE(line) << "the task never ended";
        seen.push_back(std::move(*line));
      }
    }
    testing::Ended ended = testing::close_and_wait(serve);
    ended.lines.insert(ended.lines.begin(), seen.begin(), seen.end());
    EXPECT_EQ(ended.status, 0);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(c.lines[i].cmd);
      const Json* answer = testing::answer_of(ended.lines, static_cast<int>(i));
      ASSERT_NE(answer, nullptr) << "no answer";
      if (c.lines[i].want_error != nullptr) {
        EXPECT_EQ(answer->value("error", ""), c.lines[i].want_error) << answer->dump();
        continue;
      }
      ASSERT_TRUE(answer->contains("ok")) << answer->dump();
      const Json& ok = (*answer)["ok"];
      const Json& want = c.lines[i].want;
      if (want.is_object()) {
        for (const auto& [key, value] : want.items()) {
          EXPECT_EQ(ok.value(key, Json()), value) << key << " in " << ok.dump();
        }
      } else if (want.is_string()) {
        ASSERT_TRUE(ok.is_string()) << ok.dump();
        const std::vector<Json> ends = testing::terminal_events(ended.lines, ok);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0]["phase"], want) << ends[0].dump();
      }
    }
  }
}

// Starts a watch of the rig's own folder and reads serve's output up to the watch's
// first round; false when none comes.
bool watch_runs(const testing::ServeRig& rig, PelmarDevProcess& serve) {
  serve.write_line(rig.start_watch_line(1));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  for (auto line = serve.next_line(deadline); line; line = serve.next_line(deadline)) {
    if (testing::payload_text(*line, "phase") == "watching") return true;
  }
  return false;
}

// A client that stops reading (it exited, or `| head -1` had its line) ends the input as
// closing it does: the watch closes its session on the service and serve exits, although
// its input is still open and nothing it writes is read. Its departure is seen without a
// write: the watch writes a line only every 2 s, and the end begins long before.
TEST(ServeScriptTest, AReaderThatGoesAwayEndsTheInput) {
  testing::ServeRig rig;
  ASSERT_TRUE(rig.service);
  rig.sign_in();
  PelmarDevProcess serve({"serve", "--config-dir", rig.config.string()}, /*with_input=*/true);
  ASSERT_TRUE(watch_runs(rig, serve)) << "the watch never ran";
  ASSERT_EQ(rig.open_watch_sessions(), 1u);

  serve.close_output();
  const Clock::time_point closed = Clock::now();
  EXPECT_TRUE(core::testing::wait_until([&] { return rig.open_watch_sessions() == 0; },
                                        kReaderGoneSeen, "the watch to close its session"));
  EXPECT_EQ(serve.wait(closed + testing::kServeExitLimit), 0);
  EXPECT_LT(Clock::now() - closed, testing::kServeGrace);
}

// `count` copies of `line`, one line each.
std::string repeated(const std::string& line, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line + "\n";
  return lines;
}

// A file chooser that stays open as long as the serve that opened it runs: the commands
// that asked for it are still owed their answers at the last stop.
class ChooserLeftOpen {
 public:
  ChooserLeftOpen()
      : path_("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str()),
        // No portal: the stand-in is the chooser.
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent") {
    put_file(dir_ / "zenity", "#!/bin/sh\nwhile kill -0 \"$PPID\" 2>/dev/null; do sleep 1; done\n",
             0755);
  }

 private:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv path_;
  core::testing::ScopedEnv bus_;
};

// Every line that the output carries is whole, and the bytes after the last line break
// (a line begun when the process ended) are the start of one line, nothing glued to it.
void expect_whole_lines(const std::string& output) {
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded())
        << "not a line of its own (" << line.size() << " bytes): " << line.substr(0, 80);
  }
  EXPECT_EQ(output.find(R"({"id")", start + 1), std::string::npos) << "a line glued to a begun one";
}

// No reader of the answers can hold serve past its exit bound, whichever thread answers
// and however many commands are still owed an answer: one that never reads, one that
// leaves while an answer waits for room (the write finds it gone, and serve goes on to
// exit by itself), one that reads a long answer slowly but steadily.
TEST(ServeScriptTest, NoReaderOfTheAnswersHoldsTheExit) {
  enum class Reader { Never, LeavesWhenFull, SlowButSteady };
  struct Case {
    const char* name;
    std::string script;  // in far more answers than the pipe holds
    Reader reader;
    bool chooser_left_open;
  };
  const std::string pick_folder = R"({"id":7,"cmd":"pick_folder"})";
  const Case cases[] = {
      {"a command answered on a worker", repeated(R"({"cmd":"get_config"})", 1500), Reader::Never,
       false},
      {"a command answered as it is read", repeated(R"({"cmd":"get_transfer_settings"})", 1500),
       Reader::Never, false},
      {"lines that are no request", repeated("x", 3000), Reader::Never, false},
      {"an answer longer than the pipe, its reader gone meanwhile",
       repeated(R"({"cmd":")" + std::string(70000, 'x') + R"("})", 1), Reader::LeavesWhenFull,
       false},
      // The answers of the lines that are no request all but fill the pipe: the
      // "cancelled" answers at the last stop find no room.
      {"commands still owed at the last stop behind a full pipe",
       repeated("x", 840) + repeated(pick_folder, 100), Reader::Never, true},
      // 4 KiB every 20 ms: the answer takes 40 s, and the last stop comes in its middle.
      {"a long answer read slowly but steadily, commands still owed",
       repeated(pick_folder, 100) +
           repeated(R"({"id":8,"cmd":")" + std::string(8'000'000, 'x') + R"("})", 1),
       Reader::SlowButSteady, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ChooserLeftOpen> chooser;
    if (c.chooser_left_open) chooser.emplace();
    const core::testing::TempDir dir;
    PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                           /*with_input=*/true);
    // Serve is up and reading (its start-up is no part of the bound), then reads no more.
    serve.write_line(R"({"id":0,"cmd":"get_config"})");
    const std::optional<Json> first = serve.next_line(Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(first && first->value("id", -1) == 0);
    std::string script = c.script;
    script.pop_back();
    serve.write_line(script);
    serve.close_input();
    const Clock::time_point closed = Clock::now();
    const Clock::time_point bound = closed + testing::kServeExitLimit;
    if (c.reader == Reader::LeavesWhenFull) {
      ASSERT_TRUE(core::testing::wait_until([&] { return serve.output_full(); },
                                            std::chrono::seconds(30), "the output to fill"));
      serve.close_output();
    } else if (c.reader == Reader::SlowButSteady) {
      std::string output;
      while (auto bytes = serve.read_bytes(4096, bound)) {
        output += *bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader's pace
      }
      expect_whole_lines(output);
    }
    // By itself: one killed by a signal (SIGPIPE) did not exit.
    EXPECT_EQ(serve.wait(bound), 0);
  }
}

// The reading thread, while it waits for room among the lines not yet written (nobody
// reads them), takes the end's steps all the same: the cancel reaches a watch, which
// closes its session at once, long before the last stop.
TEST(ServeScriptTest, TheEndRunsItsCourseWhileTheReaderWaitsForTheOutput) {
  testing::ServeRig rig;
  ASSERT_TRUE(rig.service);
  rig.sign_in();
  PelmarDevProcess serve({"serve", "--config-dir", rig.config.string()}, /*with_input=*/true);
  ASSERT_TRUE(watch_runs(rig, serve)) << "the watch never ran";
  // Right after a round of the watch, seconds before its next line: an answer longer
  // than the pipe and the writer's whole budget, then one the reading thread must wait to
  // hand in.
  serve.write_line(R"({"cmd":")" + std::string(2 * 1024 * 1024, 'x') + "\"}\nx");
  serve.close_input();
  const Clock::time_point closed = Clock::now();
  EXPECT_TRUE(core::testing::wait_until([&] { return rig.open_watch_sessions() == 0; },
                                        testing::kServeGrace, "the watch to close its session"));
  EXPECT_EQ(serve.wait(closed + testing::kServeExitLimit), 0);
}

}  // namespace
}  // namespace pelmar::app
