// `pelmar-dev serve` fed as a script feeds it: lines written all at once that depend on
// each other, a reader of its output that goes away, an output that nobody reads.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/stored_auth.h"
#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::PelmarDevProcess;
using core::testing::put_file;
using testing::Clock;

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
// its input is still open and nothing it writes is read. (That its departure is seen
// without a write, ServeOutputTest shows with a serve that has nothing to write.)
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
                                        testing::kServeGrace, "the watch to close its session"));
  EXPECT_EQ(serve.wait(closed + testing::kServeExitLimit), 0);
  EXPECT_LT(Clock::now() - closed, testing::kServeGrace);
}

// The reading thread, while it waits for room among the lines not yet written (nobody
// reads them), takes the end's steps all the same: the input closes only once it waits,
// and the cancel reaches a watch, which closes its session at once, long before the
// last stop.
TEST(ServeScriptTest, TheEndRunsItsCourseWhileTheReaderWaitsForTheOutput) {
  testing::ServeRig rig;
  ASSERT_TRUE(rig.service);
  rig.sign_in();
  PelmarDevProcess serve({"serve", "--config-dir", rig.config.string()}, /*with_input=*/true);
  ASSERT_TRUE(watch_runs(rig, serve)) << "the watch never ran";
  // Right after a round of the watch, seconds before its next line: an answer longer
  // than the pipe and the writer's whole budget, then one the reading thread must wait to
  // hand in.
  serve.write_line(R"({"cmd":")" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  ASSERT_TRUE(core::testing::wait_until([&] { return serve.output_full(); },
                                        std::chrono::seconds(30), "the output to fill"));
  serve.write_line("x");
  ASSERT_TRUE(core::testing::wait_until([&] { return !serve.input_unread(); },
                                        std::chrono::seconds(30), "serve to read the line"));
  serve.close_input();
  const Clock::time_point closed = Clock::now();
  EXPECT_TRUE(core::testing::wait_until([&] { return rig.open_watch_sessions() == 0; },
                                        testing::kServeGrace, "the watch to close its session"));
  EXPECT_EQ(serve.wait(closed + testing::kServeExitLimit), 0);
}

// A client that sends fast and reads nothing makes serve hold no more than its budget
// of lines not yet written: it stops reading its input instead.
TEST(ServeScriptTest, AnOutputNobodyReadsHoldsServesMemoryToItsBudget) {
  const core::testing::TempDir dir;
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         /*with_input=*/true);
  serve.write_line(R"({"id":0,"cmd":"get_config"})");
  ASSERT_TRUE(serve.next_line(Clock::now() + std::chrono::seconds(30)));
  const std::int64_t peak_before = testing::proc_status_figure(serve.pid(), "VmHWM");
  // 100 answers of 1 MB each.
  std::string script;
  for (int id = 1; id <= 100; ++id) {
    script += Json{{"id", id}, {"cmd", std::string(1'000'000, 'x')}}.dump() + "\n";
  }
  const std::size_t taken = serve.feed(script, std::chrono::seconds(2));
  EXPECT_LT(taken, script.size()) << "serve read all while nothing was written";
  const std::int64_t peak_after = testing::proc_status_figure(serve.pid(), "VmHWM");
  EXPECT_LT(peak_after - peak_before, 64 * 1024) << "kB";
  serve.close_input();
  EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 0);
}

// A program started without one of its standard descriptors (`<&-`, `>&-`, `2>&-`, as some
// supervisors start programs) never takes a descriptor of its own for it: without its
// input serve reads none and exits, without its output it refuses in words, and without
// its standard error its own lines go nowhere, never among its answers.
TEST(ServeScriptTest, AClosedStandardDescriptorIsNeverOneOfItsOwn) {
  struct Case {
    const char* name;
    int closed;
    std::optional<std::string> script;  // written, then the input closed
    int want_status;
    const char* want_error;  // in standard error
  };
  const Case cases[] = {
      {"no input", STDIN_FILENO, std::nullopt, 0, ""},
      {"no output", STDOUT_FILENO, std::nullopt, 2,
       "serve answers on its standard output, which is closed"},
      {"no standard error", STDERR_FILENO,
       std::string(testing::kFrontendReady) + "\n" + R"({"id":1,"cmd":"get_config"})", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::testing::TempDir dir;
    const fs::path errors = dir / "errors";
    core::testing::ChildStreams streams{.input = c.script.has_value(), .closed = c.closed};
    if (c.want_error != nullptr) streams.errors_file = errors;
    PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()}, streams);
    if (c.script) {
      serve.write_line(*c.script);
      serve.close_input();
    }
    // Each one a line of JSON.
    const std::vector<Json> lines =
        testing::lines_to_end(serve, Clock::now() + testing::kServeExitLimit);
    EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), c.want_status);
    if (c.script) {
      EXPECT_NE(testing::answer_of(lines, 1), nullptr);
    }
    if (c.want_error != nullptr) {
      EXPECT_NE(core::testing::read_file(errors).find(c.want_error), std::string::npos)
          << core::testing::read_file(errors);
    }
  }
}

}  // namespace
}  // namespace pelmar::app
