// `pelmar-dev serve` fed the page's commands piped together in the orders that matter:
// each command followed by each command that changes the account, and random sequences
// of all of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/serve_support.h"
#include "base/json.h"
#include "shell/dispatcher.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::PelmarDevProcess;
using testing::Clock;

// Choosers pick one file and questions are agreed to; openers open.
constexpr const char* kDialogThatAgrees = "#!/bin/sh\necho /etc/hostname\n";
constexpr const char* kOpenerThatOpens = "#!/bin/sh\nexit 0\n";

// Every page command with arguments that do no harm here: the desktop's tools are
// stand-ins, files and folders are the rig's own, the service is the development one.
class EveryCommand {
 public:
  explicit EveryCommand(const testing::ServeRig& rig) {
    const std::string server = rig.service->base_url();
    const fs::path file = rig.dir / "sent.txt";
    core::testing::put_file(file, "some bytes", 0600);
    for (const char* folder : {"watched", "incoming", "received"}) {
      fs::create_directories(rig.dir / folder);
    }
    args_ = {
        {"login", {{"email", testing::kServeEmail}, {"password", testing::kServePassword}}},
        {"logout", Json::object()},
        {"open_url", {{"url", "https://example.com/"}}},
        {"link_poll", {{"code", "none"}}},
        {"get_config", Json::object()},
        {"link_start", Json::object()},
        {"pick_files", Json::object()},
        {"stat_paths", {{"paths", {file.string()}}}},
        {"test_server", Json::object()},
        {"pick_folder", Json::object()},
        {"cancel_task", {{"taskId", "none"}}},
        {"start_upload", {{"job", {{"paths", {file.string()}}}}}},
        {"start_watch", {{"job", {{"folder", (rig.dir / "watched").string()}}}}},
        {"list_incoming", Json::object()},
        {"install_update", Json::object()},
        {"check_for_updates", Json::object()},
        {"frontend_ready",
         {{"elementCount", 60}, {"activeScreen", "screen-receive"}, {"theme", "dark"}}},
        {"set_server_url", {{"url", server}}},
        {"account_status", Json::object()},
        {"start_download", {{"downloadId", "none"}, {"destDir", (rig.dir / "received").string()}}},
        {"start_incoming", {{"job", {{"destDir", (rig.dir / "incoming").string()}}}}},
        {"show_in_folder", {{"path", rig.dir.path().string()}}},
        {"resolve_transfer", {{"link", server + "/d/none"}}},
        {"pick_folder_to_send", Json::object()},
        {"confirm_active_action", {{"action", "close"}}},
        {"get_transfer_settings", Json::object()},
        {"set_transfer_settings", {{"settings", Json::object()}}},
        {"current_receive_links", Json::object()},
    };
    for (const CommandReference& command : command_references()) {
      names_.emplace_back(command.name);
      EXPECT_TRUE(args_.contains(names_.back())) << "no arguments for " << names_.back();
    }
  }

  const std::vector<std::string>& names() const { return names_; }
  std::string line(int id, const std::string& name) const {
    return Json{{"id", id}, {"cmd", name}, {"args", args_.at(name)}}.dump();
  }

 private:
  std::map<std::string, Json> args_;
  std::vector<std::string> names_;
};

// The answers of one serve, counted by id.
class Answers {
 public:
  void count(const std::vector<Json>& lines) {
    for (const Json& line : lines) {
      if (line.contains("id") && line["id"].is_number_integer()) ++seen_[line["id"].get<int>()];
    }
  }

  // Writes `lines` in one write, as a pipe brings them, and reads until each of their
  // ids has answered.
  ::testing::AssertionResult send_together(PelmarDevProcess& serve,
                                           const std::vector<std::pair<int, std::string>>& lines) {
    std::string script;
    for (const auto& [id, text] : lines) script += text + "\n";
    script.pop_back();
    serve.write_line(script);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    for (const auto& [id, text] : lines) {
      while (!seen_.contains(id)) {
        auto line = serve.next_line(deadline);
        if (!line) return ::testing::AssertionFailure() << "no answer to " << text;
        count({*line});
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Every id below `ids` answered, each exactly once, and no other.
  void expect_each_once(int ids) const {
    for (int id = 0; id < ids; ++id) {
      const auto found = seen_.find(id);
      EXPECT_EQ(found == seen_.end() ? 0 : found->second, 1) << "answers to id " << id;
    }
    EXPECT_EQ(seen_.size(), static_cast<std::size_t>(ids));
  }

 private:
  std::map<int, int> seen_;
};

struct SequenceRig {
  SequenceRig() : commands(service) {
    core::testing::put_file(chooser.dir() / "xdg-open", kOpenerThatOpens, 0755);
    EXPECT_FALSE(service.sign_in().empty());
  }

  // Closes the input of `serve`, which must exit 0 within its bound, every id below
  // `ids` answered once.
  void end(PelmarDevProcess& serve, Answers& answers, int ids) const {
    const testing::Ended ended = testing::close_and_wait(serve);
    answers.count(ended.lines);
    EXPECT_EQ(ended.status, 0);
    answers.expect_each_once(ids);
  }

  testing::ServeRig service;
  testing::StandInChooser chooser{kDialogThatAgrees};
  EveryCommand commands;
};

// A command that changes the account waits for the one before it and starts once that
// one has answered, on whichever thread it ends; each pair is answered, once.
TEST(ServeSequencesTest, EveryCommandFollowedByAnAccountChangeAnswersBoth) {
  SequenceRig rig;
  ASSERT_TRUE(rig.service.service);
  for (const std::string& change : rig.commands.names()) {
    if (!command_changes_account(change)) continue;
    SCOPED_TRACE(change);
    PelmarDevProcess serve({"serve", "--config-dir", rig.service.config.string()},
                           /*with_input=*/true);
    Answers answers;
    int id = 0;
    for (const std::string& first : rig.commands.names()) {
      ASSERT_TRUE(answers.send_together(serve, {{id, rig.commands.line(id, first)},
                                                {id + 1, rig.commands.line(id + 1, change)}}));
      id += 2;
    }
    rig.end(serve, answers, id);
  }
}

// Random sequences of every command, each piped in together: each id is answered once
// and serve ends in time. PELMAR_SEQUENCE_SEED repeats a run.
TEST(ServeSequencesTest, RandomSequencesPipedTogetherAreEachAnsweredOnce) {
  SequenceRig rig;
  ASSERT_TRUE(rig.service.service);
  const char* given = std::getenv("PELMAR_SEQUENCE_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("PELMAR_SEQUENCE_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string>& names = rig.commands.names();
  std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
  std::uniform_int_distribution<int> length(2, 8);
  constexpr int kServes = 8;
  constexpr int kSequencesEach = 25;
  for (int s = 0; s < kServes; ++s) {
    PelmarDevProcess serve({"serve", "--config-dir", rig.service.config.string()},
                           /*with_input=*/true);
    Answers answers;
    int id = 0;
    for (int sequence = 0; sequence < kSequencesEach; ++sequence) {
      std::vector<std::pair<int, std::string>> lines;
      for (int n = length(random); n > 0; --n, ++id) {
        lines.emplace_back(id, rig.commands.line(id, names[pick(random)]));
      }
      ASSERT_TRUE(answers.send_together(serve, lines));
    }
    rig.end(serve, answers, id);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pelmar::app
