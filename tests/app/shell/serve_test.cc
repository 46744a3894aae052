// `pelmar-dev serve` as a child process: requests from a file on its standard input,
// answers and events read back from its standard output.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/stored_auth.h"
#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/devservice_process.h"
#include "support/hanging_tool.h"
#include "support/pattern_bytes.h"
#include "support/pelmar_dev_process.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

using core::testing::PelmarDevProcess;
using core::testing::put_file;
using core::testing::read_file;
using core::testing::TempDir;

using testing::run_serve;
using testing::ServeRun;

// Serve's default thread stack (as the stack size limit sets it, which its parent may
// hand it) is `limit`: a step of its child before the exec.
std::function<void()> stack_limit(rlim_t limit) {
  return [limit] {
    rlimit changed{};
    getrlimit(RLIMIT_STACK, &changed);
    changed.rlim_cur = limit;
    if (changed.rlim_max != RLIM_INFINITY && changed.rlim_max < limit) changed.rlim_max = limit;
    setrlimit(RLIMIT_STACK, &changed);
  };
}

bool has_line(const ServeRun& run, const std::string& line) {
  return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

TEST(ServeTest, AnswersEveryLineInOrderForTheSynchronousCommands) {
  TempDir dir;
  const std::string config = (dir / "config").string();
  const ServeRun run = run_serve(
      dir, {"--config-dir", config, "pelmar://receive?link=abc&token=t", "https://not/a/link"},
      R"({"id":1,"cmd":"current_receive_links"})"
      "\n"
      R"({"id":"two","cmd":"set_transfer_settings","args":{"settings":{"maxConcurrentDownloads":2}}})"
      "\n"
      "not json\n"
      R"({"id":[3],"cmd":"get_transfer_settings","args":{}})"
      "\n"
      R"({"id":4,"cmd":"Pick_files"})"
      "\n"
      R"({"id":5,"cmd":"set_transfer_settings","args":{"settings":{"maxConcurrentUploads":1,"maxConcurrentUploads":1}}})"
      "\n"
      R"({"cmd":"cancel_task","args":{"taskId":"none"}})"
      "\n");
  EXPECT_EQ(run.status, 0);
  const std::string settings =
      R"({"maxConcurrentDownloads":2,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})";
  const std::vector<std::string> want = {
      R"({"id":1,"ok":[{"link":"abc","token":"t"}]})",
      R"({"id":"two","ok":)" + settings + "}",
      "",  // the malformed line: checked below by its start
      R"({"id":[3],"ok":)" + settings + "}",
      R"({"id":4,"error":"Command Pick_files not found"})",
  };
  ASSERT_GE(run.lines.size(), want.size() + 2);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(run.lines[i], want[i]);
  EXPECT_TRUE(run.lines[2].starts_with(R"({"id":null,"error":"invalid request: )")) << run.lines[2];
  for (std::size_t i = 3; i < want.size(); ++i) EXPECT_EQ(run.lines[i], want[i]);
  EXPECT_TRUE(run.lines[5].starts_with(
      R"({"id":5,"error":"invalid args `settings` for command `set_transfer_settings`: duplicate field `maxConcurrentUploads`)"))
      << run.lines[5];
  EXPECT_TRUE(has_line(run, R"({"id":null,"ok":null})"));
  EXPECT_EQ(run.lines.size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "transfer-settings.json"));
}

// A file size limit is an error like any other: the output file that reaches it ends
// serve with status 1 and one line that names the error, as any failed output does.
TEST(ServeTest, AnOutputFileThatReachesTheFileSizeLimitEndsServeWithTheError) {
  TempDir dir;
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         core::testing::ChildStreams{.input = true,
                                                     .output = core::testing::OutputKind::File,
                                                     .output_file = dir / "output",
                                                     .errors_file = dir / "errors",
                                                     .file_size_limit = 4096});
  // Far more answers than the limit holds, written at once.
  std::string script;
  for (int id = 1; id <= 200; ++id) {
    script += R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_transfer_settings"})" + "\n";
  }
  script.pop_back();
  serve.write_line(script);
  serve.close_input();
  EXPECT_EQ(serve.wait(), 1);
  EXPECT_EQ(read_file(dir / "errors"),
            "pelmar-dev: cannot write to standard output: File too large (os error 27)\n");
  EXPECT_LE(std::filesystem::file_size(dir / "output"), 4096u);
}

// Registering the scheme runs the desktop's tools, and one may never end: serve answers
// its commands while it runs.
TEST(ServeTest, ARegistrationToolThatNeverEndsHoldsNoCommand) {
  TempDir dir;
  const core::testing::HangingTool tool(dir / "bin", "update-desktop-database");
  const core::testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  const core::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string(), "--register-scheme"},
                         /*with_input=*/true);
  const std::optional<pid_t> running = tool.wait_started();
  ASSERT_TRUE(running);

  serve.write_line(R"({"id":1,"cmd":"get_config"})");
  const auto answer = serve.next_line(PelmarDevProcess::Clock::now() + std::chrono::seconds(15));
  ASSERT_TRUE(answer) << "get_config was not answered";
  EXPECT_EQ((*answer)["id"], 1);
  EXPECT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_TRUE(core::testing::HangingTool::running(*running)) << "answered once the tool had ended";
}

// The JSON reader skips a byte-order mark at the start of a line: so do the id and the
// arguments, which are taken from the line's raw text.
TEST(ServeTest, ALeadingByteOrderMarkKeepsTheIdAndTheArguments) {
  TempDir dir;
  const std::string config = (dir / "config").string();
  const std::string bom = "\xEF\xBB\xBF";
  const ServeRun run = run_serve(
      dir, {"--config-dir", config},
      bom +
          R"({"id":"a","cmd":"set_transfer_settings","args":{"settings":{"maxConcurrentDownloads":5}}})" +
          "\n" + bom + R"( {"id":12345678901234567890,"cmd":"get_transfer_settings"})" + "\n" +
          // Anywhere else the mark is no JSON.
          R"( )" + bom + R"({"id":3,"cmd":"get_transfer_settings"})" + "\n");
  EXPECT_EQ(run.status, 0);
  const std::string settings =
      R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,"downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})";
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], R"({"id":"a","ok":)" + settings + "}");
  EXPECT_EQ(run.lines[1], R"({"id":12345678901234567890,"ok":)" + settings + "}");
  EXPECT_TRUE(run.lines[2].starts_with(R"({"id":null,"error":"invalid request: )")) << run.lines[2];
}

TEST(ServeTest, EndOfInputCancelsRunningTasksAndWaitsForTheirLastEvent) {
  constexpr const char* kEmail = "serve@example.com";
  constexpr const char* kPassword = "pw";
  auto service =
      core::testing::DevServiceProcess::start({"--account", std::string(kEmail) + ":" + kPassword});
  ASSERT_TRUE(service) << service.error().debug();
  TempDir dir;
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  ASSERT_TRUE(core::write_config_file(config, (*service)->base_url()));
  ASSERT_FALSE(testing::save_sign_in(config, kEmail, kPassword).empty());
  const auto file = dir / "big.bin";
  put_file(file, core::testing::pattern_bytes(48u << 20, 7), 0600);

  core::Json request = {
      {"id", 1}, {"cmd", "start_upload"}, {"args", {{"job", {{"paths", {file.string()}}}}}}};
  const ServeRun run = run_serve(dir, {"--config-dir", config.string()}, request.dump() + "\n");
  EXPECT_EQ(run.status, 0);

  std::string task_id;
  std::string last_phase;
  int terminal_events = 0;
  for (const std::string& line : run.lines) {
    auto parsed = core::parse_json(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->contains("id")) {
      ASSERT_TRUE((*parsed)["ok"].is_string()) << line;
      task_id = (*parsed)["ok"];
      continue;
    }
    ASSERT_EQ((*parsed)["event"], "pelmar://progress") << line;
    last_phase = (*parsed)["payload"]["phase"];
    if (last_phase == "done" || last_phase == "cancelled" || last_phase == "error") {
      ++terminal_events;
    }
  }
  EXPECT_FALSE(task_id.empty());
  // Exactly one terminal event, and nothing of the task after it.
  EXPECT_EQ(terminal_events, 1);
  EXPECT_TRUE(last_phase == "done" || last_phase == "cancelled") << last_phase;
}

TEST(ServeTest, EchoesEveryIdExactlyAsWritten) {
  TempDir dir;
  const std::string config = (dir / "config").string();
  const std::vector<std::string> ids = {
      "123456789012345678901234567890", "-0", "1.50", "1e2", R"("caf\u00e9")",
      R"({"b":[1, 2],"a":null})",
  };
  std::string input;
  for (const std::string& id : ids) {
    input += R"({"cmd":"cancel_task","id":)" + id + R"(,"args":{"taskId":"none"}})" + "\n";
  }
  const ServeRun run = run_serve(dir, {"--config-dir", config}, input);
  EXPECT_EQ(run.status, 0);
  // Task commands may answer in any order.
  ASSERT_EQ(run.lines.size(), ids.size());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(has_line(run, R"({"id":)" + id + R"(,"ok":null})"));
  }
}

// The cap is 64 MiB; a small one keeps the test fast.
TEST(ServeTest, RefusesAnOverlongLineAndServesTheNextOne) {
  TempDir dir;
  const std::string config = (dir / "config").string();
  constexpr std::size_t kCap = 1000;
  const std::string head = R"({"id":1,"cmd":"get_transfer_settings","args":{"pad":")";
  const std::string tail = R"("}})";
  struct Case {
    const char* name;
    std::size_t pad;  // bytes of padding in the first request
    bool want_refused;
  };
  const Case cases[] = {
      {"exactly the cap", kCap - head.size() - tail.size(), false},
      {"one byte over", kCap - head.size() - tail.size() + 1, true},
      {"many times over", 50 * kCap, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = head + std::string(c.pad, 'x') + tail + "\n" +
                              R"({"id":2,"cmd":"get_transfer_settings"})" + "\n";
    const ServeRun run =
        run_serve(dir, {"--config-dir", config, "--max-line-bytes", std::to_string(kCap)}, input);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    if (c.want_refused) {
      EXPECT_EQ(
          run.lines[0],
          R"({"id":null,"error":"invalid request: a request line is longer than 1000 bytes"})");
    } else {
      EXPECT_TRUE(run.lines[0].starts_with(R"({"id":1,"ok":{)")) << run.lines[0];
    }
    EXPECT_TRUE(run.lines[1].starts_with(R"({"id":2,"ok":{)")) << run.lines[1];
  }
}

// A process that cannot start threads (here: a default thread stack larger than the
// address space) still answers every command, with the reason.
TEST(ServeTest, AnswersEveryCommandWhenNoWorkerCanStart) {
  if (core::testing::kThreadSanitizer) {
    GTEST_SKIP() << "a stack limit this large makes the kernel map the child's memory where "
                    "ThreadSanitizer expects none, and the child dies at its start";
  }
  TempDir dir;
  const std::string config = (dir / "config").string();
  const ServeRun run = run_serve(dir, {"--config-dir", config},
                                 R"({"id":1,"cmd":"cancel_task","args":{"taskId":"none"}})"
                                 "\n"
                                 R"({"id":2,"cmd":"get_transfer_settings"})"
                                 "\n"
                                 R"({"id":3,"cmd":"stat_paths","args":{"paths":[]}})"
                                 "\n",
                                 stack_limit(rlim_t{1} << 50));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_TRUE(run.lines[0].starts_with(
      R"({"id":1,"error":"cancel_task task failed to start: Resource temporarily unavailable)"))
      << run.lines[0];
  // A synchronous command needs no worker.
  EXPECT_TRUE(run.lines[1].starts_with(R"({"id":2,"ok":{)")) << run.lines[1];
  EXPECT_TRUE(run.lines[2].starts_with(R"({"id":3,"error":"stat_paths task failed to start: )"))
      << run.lines[2];
}

// Finished command workers are joined as the session goes on: thousands of answered
// commands leave neither threads nor their stacks behind.
TEST(ServeTest, ThreadsAndAddressSpaceStayFlatOverThousandsOfCommands) {
  TempDir dir;
  put_file(dir / "picked.txt", "some bytes", 0600);
  // malloc's per-thread arenas (up to eight per core, 64 MiB of address space each) are
  // bounded but would hide what the stacks do: one arena is enough here.
  const core::testing::ScopedEnv one_arena("MALLOC_ARENA_MAX", "1");
  core::testing::PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                                        /*with_input=*/true);
  const std::string request = R"({"cmd":"stat_paths","args":{"paths":[)" +
                              core::Json((dir / "picked.txt").string()).dump() + "]}}";
  constexpr int kBatch = 100;  // small enough for both pipes, so neither side blocks
  auto serve_commands = [&](int count) {
    for (int done = 0; done < count; done += kBatch) {
      // Milliseconds of work: a batch still unanswered after this has stalled.
      const auto deadline = PelmarDevProcess::Clock::now() + std::chrono::seconds(30);
      for (int i = 0; i < kBatch; ++i) {
        serve.write_line(R"({"id":)" + std::to_string(i) + "," + request.substr(1));
      }
      for (int i = 0; i < kBatch; ++i) {
        const auto answer = serve.next_line(deadline);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
      }
    }
  };
  serve_commands(500);
  const std::int64_t vm_before = testing::proc_status_figure(serve.pid(), "VmSize");
  serve_commands(2500);
  const std::int64_t threads = testing::proc_status_figure(serve.pid(), "Threads");
  const std::int64_t vm_after = testing::proc_status_figure(serve.pid(), "VmSize");
  ASSERT_GT(vm_before, 0);
  // The main thread and at most the last batch's workers, which may still be on their
  // way out after their answers on a loaded machine.
  EXPECT_LE(threads, kBatch + 16) << "threads after 3000 commands";
  // A worker holds an 8 MiB stack until it is joined: the last batch's can add 800 MiB,
  // 2,500 unjoined ones would add 20 GiB.
  EXPECT_LT(vm_after - vm_before, 1024 * 1024)
      << "VmSize grew from " << vm_before << " kB to " << vm_after << " kB";
  serve.close_input();
  EXPECT_EQ(serve.wait(PelmarDevProcess::Clock::now() + testing::kScriptExitLimit), 0);
}

}  // namespace
}  // namespace pelmar::app
