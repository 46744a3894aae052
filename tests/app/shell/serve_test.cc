// `pelmar-dev serve` as a child process: requests from a file on its standard input,
// answers and events read back from its standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "base/json.h"
#include "support/devservice_process.h"
#include "support/pattern_bytes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::read_file;
using core::testing::TempDir;

struct ServeRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs serve with `input` as its whole standard input and waits for it to exit.
ServeRun run_serve(const TempDir& dir, std::vector<std::string> args, const std::string& input) {
  put_file(dir / "input", input, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "input").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "output").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), {PELMAR_DEV_BIN, "serve"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ServeRun run;
  const int spawned = posix_spawn(&pid, PELMAR_DEV_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string output = read_file(dir / "output");
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "unterminated last line";
  return run;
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

TEST(ServeTest, EndOfInputCancelsRunningTasksAndWaitsForTheirLastEvent) {
  constexpr const char* kEmail = "serve@example.com";
  constexpr const char* kPassword = "pw";
  auto service = core::testing::DevServiceProcess::start(
      {"--account", std::string(kEmail) + ":" + kPassword});
  ASSERT_TRUE(service) << service.error().debug();
  TempDir dir;
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  ASSERT_TRUE(core::write_config_file(config, (*service)->base_url()));
  {
    // The sign-in is saved in the configuration directory, where serve finds it.
    auto storage = std::make_shared<core::AuthStorage>();
    storage->config_dir = config;
    storage->use_credential_store = false;
    auto client = core::new_api_client(storage);
    ASSERT_TRUE(client);
    auto tokens = core::request_email_login(**client, kEmail, kPassword);
    ASSERT_TRUE(tokens) << tokens.error().debug();
    core::store_tokens(**client, std::move(*tokens));
  }
  const auto file = dir / "big.bin";
  put_file(file, core::testing::pattern_bytes(48u << 20, 7), 0600);

  core::Json request = {{"id", 1}, {"cmd", "start_upload"},
                        {"args", {{"job", {{"paths", {file.string()}}}}}}};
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

}  // namespace
}  // namespace pelmar::app
