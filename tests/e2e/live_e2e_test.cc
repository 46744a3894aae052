// Live receiving and watched folders end to end: the shell's own start commands driven
// through `pelmar-dev serve` against the development service, packages sent to the
// account by `pelmar-dev send`.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "e2e/e2e_account.h"
#include "live/incoming_receiver.h"
#include "live/mirror_state.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/pattern_bytes.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using Clock = PelmarDevProcess::Clock;
using nlohmann::json;

constexpr const char* kMirror = "mirror@example.com";
// A kill may leave empty the package folders made since the receipts last written.
constexpr std::size_t kMaxEmptyPerKill = 16;

std::map<std::string, std::string> visible_tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !entry.is_symlink() && !name.starts_with(".")) {
      files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// One `pelmar-dev serve` over the test's configuration folder, signed in as kMirror.
class Serve {
 public:
  Serve(const fs::path& config) : process_({"serve", "--config-dir", config.string()}, true) {}

  // Sends one command and answers its answer line ({"ok"} or {"error"}); the events
  // read meanwhile are kept for the wait functions.
  json call(const std::string& cmd, const json& args) {
    const int id = ++next_id_;
    process_.write_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    while (auto line = process_.next_line()) {
      if (line->contains("event")) {
        events_.push_back((*line)["payload"]);
      } else if ((*line)["id"] == id) {
        return *line;
      }
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return nullptr;
  }
  // A start command's task id.
  std::string start(const std::string& cmd, const json& job) {
    const json answer = call(cmd, {{"job", job}});
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << answer.dump();
    return answer.value("ok", "");
  }
  // The first event of `task_id` that `match` accepts, from the start of the run.
  std::optional<json> wait_event(const std::string& task_id,
                                 const std::function<bool(const json&)>& match) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (std::size_t seen = 0;; ++seen) {
      while (seen >= events_.size()) {
        auto line = process_.next_line(deadline);
        if (!line) return std::nullopt;
        if (line->contains("event")) events_.push_back((*line)["payload"]);
      }
      if (events_[seen]["taskId"] == task_id && match(events_[seen])) return events_[seen];
    }
  }
  std::optional<json> wait_phase(const std::string& task_id, const std::string& phase) {
    return wait_event(task_id, [&](const json& e) { return e["phase"] == phase; });
  }
  std::optional<json> wait_terminal(const std::string& task_id) {
    return wait_event(task_id, [](const json& e) {
      return e["phase"] == "done" || e["phase"] == "cancelled" || e["phase"] == "error";
    });
  }
  const std::vector<json>& events() const { return events_; }
  PelmarDevProcess& process() { return process_; }

 private:
  PelmarDevProcess process_;
  std::vector<json> events_;
  int next_id_ = 0;
};

class LiveE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServiceProcess::start({"--account", std::string(kMirror) + ":" + kPassword});
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<DevServiceAdmin>(service_->port());
    sign_in();
  }

  // Saves a sign-in of kMirror in the configuration folder, where serve finds it.
  void sign_in() {
    fs::create_directories(config_);
    ASSERT_TRUE(write_config_file(config_, service_->base_url()));
    auto storage = std::make_shared<AuthStorage>();
    storage->config_dir = config_;
    storage->use_credential_store = false;
    auto client = new_api_client(storage);
    ASSERT_TRUE(client);
    auto tokens = request_email_login(**client, kMirror, kPassword);
    ASSERT_TRUE(tokens) << tokens.error().debug();
    store_tokens(**client, std::move(*tokens));
  }

  // Sends `files` titled `title` to the account itself as one package.
  void send_package(const std::string& title, const std::map<std::string, std::string>& files) {
    const fs::path root = dir_ / ("send" + std::to_string(++sent_));
    for (const auto& [name, bytes] : files) {
      fs::create_directories((root / name).parent_path());
      put_file(root / name, bytes, 0644);
    }
    json job = {{"paths", json::array()}, {"title", title}, {"recipientEmails", {kMirror}}};
    for (const auto& entry : fs::directory_iterator(root)) job["paths"].push_back(entry.path().string());
    put_file(dir_ / "job.json", job.dump(), 0600);
    PelmarDevProcess run({"send", "--server", service_->base_url(), "--config-dir",
                          (dir_ / "sender").string(), "--email", kMirror, "--password", kPassword,
                          (dir_ / "job.json").string()});
    const json last = run.last_payload();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(last.value("phase", ""), "done") << last.dump();
  }

  std::uint64_t requests(const std::string& method, const std::string& glob) const {
    return admin_->requests_matching(method, glob);
  }

  fs::path checkpoint() const {
    const std::vector<std::string> names = dir_entries(config_ / kIncomingDir);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : config_ / kIncomingDir / names.front();
  }

  // Kills the receiver of `serve` once it has made `count` GET requests since the last
  // reset, or once its first pass over the account's `packages` is over (it lists them
  // again).
  void kill_after_requests(Serve& serve, std::uint64_t count, std::uint64_t packages) {
    const std::uint64_t page = admin_->get("/__dev/settings")["pageSize"];
    const std::uint64_t pages = packages / page + 1;
    (void)wait_until(
        [&] {
          return requests("GET", "*") >= count ||
                 requests("GET", "/api/desktop/v1/incoming") > pages;
        },
        std::chrono::seconds(30), "the receiver's requests", std::chrono::milliseconds(2));
    serve.process().signal(SIGKILL);
  }

  json all_packages() const { return {{"destDir", dest_.path().string()}, {"transferId", nullptr}}; }

  // After a whole pass: each of the account's `packages` has a receipt naming a folder
  // of its own; `want` (every file of every package, no name twice) lies in those
  // folders byte for byte, each file once; any other folder is empty (made just before
  // a kill), and there are at most `max_empty` of them.
  void expect_whole_mirror(std::size_t packages, const std::map<std::string, std::string>& want,
                           std::size_t max_empty) {
    const MirrorState state = *parse_mirror_state(read_file(checkpoint()));
    EXPECT_EQ(state.packages.size(), packages);
    std::set<std::string> folders;
    for (const auto& [id, receipt] : state.packages) {
      EXPECT_TRUE(folders.insert(receipt.folder).second) << receipt.folder << " twice";
      EXPECT_TRUE(fs::is_directory(dest_ / receipt.folder)) << receipt.folder << " missing";
    }
    std::map<std::string, std::string> got;
    std::size_t empty = 0;
    for (const auto& entry : fs::directory_iterator(dest_.path())) {
      if (!entry.is_directory()) continue;
      const std::string name = entry.path().filename().string();
      if (!folders.contains(name)) {
        EXPECT_TRUE(fs::is_empty(entry.path())) << name << " holds what no receipt names";
        ++empty;
        continue;
      }
      for (auto& [file, bytes] : visible_tree_of(entry.path())) {
        EXPECT_TRUE(want.contains(file)) << "unexpected " << file;
        EXPECT_TRUE(got.emplace(file, std::move(bytes)).second) << file << " twice";
      }
    }
    EXPECT_TRUE(got == want);
    EXPECT_LE(empty, max_empty);
  }

  TempDir dir_;
  TempDir dest_;
  fs::path config_ = dir_ / "config";
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
  int sent_ = 0;
};

TEST_F(LiveE2eTest, MirrorsPackagesResumesFromTheCheckpointAndStopsOnSignOut) {
  const std::map<std::string, std::string> first = {{"a.txt", "alpha"}, {"d/b.bin", pattern_bytes(300000, 3)}};
  const std::map<std::string, std::string> second = {{"c.txt", "gamma"}};
  const std::map<std::string, std::string> third = {{"e.txt", "epsilon"}};
  send_package("Photos", first);
  send_package("Photos", second);
  send_package("Photos", third);
  {
    Serve serve(config_);
    const std::string task = serve.start("start_incoming", all_packages());
    ASSERT_TRUE(serve.wait_phase(task, "waiting"));
    EXPECT_EQ(visible_tree_of(dest_ / "Photos"), first);
    EXPECT_EQ(visible_tree_of(dest_ / "Photos_1"), second);
    EXPECT_EQ(visible_tree_of(dest_ / "Photos_2"), third);
    const std::string text = read_file(checkpoint());
    const Result<MirrorState> state = parse_mirror_state(text);
    ASSERT_TRUE(state);
    EXPECT_EQ(text, write_mirror_state(*state));
    EXPECT_TRUE(text.starts_with("{\n  \"origin\": \"" + service_->base_url() + "\",\n  \"user_id\": "));
    EXPECT_EQ(state->packages.size(), 3u);

    // A second receiver on the same folder is refused at once.
    const std::string second_task = serve.start("start_incoming", all_packages());
    const auto refused = serve.wait_terminal(second_task);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "This directory already has an active incoming download.");

    // Signing out stops the running receiver.
    const json logged_out = serve.call("logout", json::object());
    EXPECT_TRUE(logged_out.contains("ok")) << logged_out.dump();
    const auto stopped = serve.wait_terminal(task);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["phase"], "cancelled");
  }

  // Started again, the checkpoint makes every received file count: nothing is fetched.
  sign_in();
  admin_->reset();
  Serve again(config_);
  const std::string task = again.start("start_incoming", all_packages());
  ASSERT_TRUE(again.wait_phase(task, "waiting"));
  EXPECT_EQ(requests("GET", "/storage/*"), 0u);
  EXPECT_EQ(visible_tree_of(dest_ / "Photos_2"), third);

  // A checkpoint edited to name another account is refused with its text.
  again.call("cancel_task", {{"taskId", task}});
  ASSERT_TRUE(again.wait_terminal(task));
  MirrorState edited = *parse_mirror_state(read_file(checkpoint()));
  edited.user_id = "another_user";
  put_file(checkpoint(), write_mirror_state(edited), 0600);
  const std::string refused_task = again.start("start_incoming", all_packages());
  const auto refused = again.wait_terminal(refused_task);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Incoming checkpoint belongs to another account or folder.");
}

TEST_F(LiveE2eTest, ALargePackageComesInBatchesOf256AndAForgottenDownloadIsReplaced) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 600; ++i) files["f" + std::to_string(1000 + i)] = std::to_string(i);
  send_package("Many", files);
  // The second batch's download is forgotten once, right after it was made.
  admin_->reset();
  admin_->add_fault({{"method", "GET"},
                     {"path", "/api/desktop/v1/downloads/*/manifest"},
                     {"skip", 1},
                     {"status", 404},
                     {"body", {{"code", "INVALID_DOWNLOAD_ID"}, {"message", "gone"}}}});
  Serve serve(config_);
  const std::string task = serve.start("start_incoming", all_packages());
  ASSERT_TRUE(serve.wait_phase(task, "waiting"));
  EXPECT_EQ(visible_tree_of(dest_ / "Many"), files);
  // Three batches and one replacement.
  EXPECT_EQ(requests("POST", "/api/desktop/v1/transfers/*/live"), 4u);
  EXPECT_EQ(admin_->last_body("POST /api/desktop/v1/transfers/" +
                               parse_mirror_state(read_file(checkpoint()))->packages.begin()->first +
                               "/live")["fileIds"].size(),
            88u);
  std::set<std::uint64_t> batch_sizes;
  for (const json& event : serve.events()) {
    if (event["phase"] == "transferring") batch_sizes.insert(event["fileCount"].get<std::uint64_t>());
  }
  EXPECT_EQ(batch_sizes, (std::set<std::uint64_t>{88, 256}));
  const MirrorState state = *parse_mirror_state(read_file(checkpoint()));
  EXPECT_EQ(state.packages.begin()->second.received.size(), 600u);
}

TEST_F(LiveE2eTest, AReceiverKilledAtAnyMomentEndsWithEveryPackageWhole) {
  std::vector<std::map<std::string, std::string>> packages;
  for (int p = 0; p < 3; ++p) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) {
      files["p" + std::to_string(p) + "_" + std::to_string(i)] =
          pattern_bytes(20000 + 7919 * i, static_cast<std::uint32_t>(p * 100 + i));
    }
    send_package("Kill", files);
    packages.push_back(files);
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    Serve serve(config_);
    serve.start("start_incoming", all_packages());
    // Some requests in, at a different moment every round.
    kill_after_requests(serve, 2 + random() % 40, packages.size());
    serve.process().wait();
    admin_->reset();
  }
  Serve serve(config_);
  const std::string task = serve.start("start_incoming", all_packages());
  ASSERT_TRUE(serve.wait_phase(task, "waiting"));
  std::map<std::string, std::string> want;
  for (const auto& files : packages) want.insert(files.begin(), files.end());
  expect_whole_mirror(packages.size(), want, 3 * kMaxEmptyPerKill);
}

// The receiver killed at random moments of its first pass over a few thousand packages
// (mostly empty ones, as closed watch sessions leave, with a few that hold files among
// them): each kill leaves at most a handful of empty folders, and a receiver run to the
// end of a pass afterwards has every package in a folder of its own with all its files.
TEST_F(LiveE2eTest, KillsAmongManyPackagesLeaveAtMostAHandfulOfEmptyFolders) {
  std::map<std::string, std::string> want;
  std::size_t packages = 0;
  for (int part = 0; part < 3; ++part) {
    admin_->post("/__dev/incoming/seed", {{"email", kMirror}, {"count", 800}});
    std::map<std::string, std::string> files;
    for (int i = 0; i < 3; ++i) {
      files["p" + std::to_string(part) + "_" + std::to_string(i)] =
          pattern_bytes(1000 + 977 * i, static_cast<std::uint32_t>(part * 10 + i));
    }
    send_package("Files", files);
    want.insert(files.begin(), files.end());
    packages += 801;
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kKills = 6;
  for (int kill = 0; kill < kKills; ++kill) {
    admin_->reset();
    Serve serve(config_);
    serve.start("start_incoming", all_packages());
    // Up to a sixth of the packages further, at a different moment every time.
    kill_after_requests(serve, 1 + random() % 400, packages);
    serve.process().wait();
  }
  Serve serve(config_);
  const std::string task = serve.start("start_incoming", all_packages());
  ASSERT_TRUE(serve.wait_phase(task, "waiting"));
  expect_whole_mirror(packages, want, kKills * kMaxEmptyPerKill);
}

TEST_F(LiveE2eTest, AWatchedFolderSendsSettledFilesAndEndsByCancelOrLoss) {
  TempDir folder;
  put_file(folder / "one.txt", "first", 0644);
  Serve serve(config_);
  const std::string task = serve.start("start_watch", {{"folder", folder.path().string()}});
  ASSERT_TRUE(serve.wait_phase(task, "watching"));
  // Sent once settled: after two scans.
  ASSERT_TRUE(serve.wait_event(task, [](const json& e) {
    return e["phase"] == "transferring" && e["filesDone"] == 1;
  }));
  const json transfers = admin_->get("/__dev/transfers")["transfers"];
  ASSERT_EQ(transfers.size(), 1u);
  const std::string transfer_id = transfers[0]["transferId"];
  EXPECT_TRUE(transfers[0]["watch"].get<bool>());
  // Heartbeats rotate the sender token: once the second heartbeat has gone out, the
  // next upload no longer uses the token the session was created with. A request is
  // recorded once answered, so the wait is for the answer, not the arrival.
  const std::string session = "/api/transfers/" + transfer_id + "/session";
  const std::string session_path = "POST " + session;
  const std::string created_token = admin_->last_request(session_path)["authorization"];
  ASSERT_TRUE(wait_until([&] { return admin_->answered_matching("POST", session) >= 2; },
                         std::chrono::seconds(60), "the second heartbeat"));
  EXPECT_NE(admin_->last_request(session_path)["authorization"], created_token);
  const std::uint64_t files_before = requests("POST", "/api/transfers/*/files");
  put_file(folder / "two.txt", "second", 0644);
  ASSERT_TRUE(serve.wait_event(task, [&](const json& e) {
    return e["phase"] == "watching" && requests("POST", "/api/transfers/*/files") > files_before;
  }));
  const json upload = admin_->last_request("POST /api/transfers/" + transfer_id + "/files");
  EXPECT_NE(upload["authorization"], created_token);

  serve.call("cancel_task", {{"taskId", task}});
  const auto ended = serve.wait_terminal(task);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["phase"], "done");
  EXPECT_EQ((*ended)["kind"], "upload");
  EXPECT_EQ(admin_->last_body("POST /api/transfers/" + transfer_id + "/session")["action"], "close");

  // A session the service lets lapse ends with the loss text. Its folder is empty: an
  // upload in flight when the session lapses would fail first and decide the outcome.
  TempDir idle;
  const std::string lost_task = serve.start("start_watch", {{"folder", idle.path().string()}});
  ASSERT_TRUE(serve.wait_phase(lost_task, "watching"));
  std::string lost_id;
  const json listed = admin_->get("/__dev/transfers");
  for (const json& t : listed["transfers"]) {
    if (t["transferId"] != transfer_id) lost_id = t["transferId"];
  }
  admin_->post("/__dev/sessions/expire", {{"transferId", lost_id}});
  const auto lost = serve.wait_terminal(lost_task);
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["phase"], "error");
  EXPECT_EQ((*lost)["error"], "Watch session ended after connection or authorization was lost.");
}

}  // namespace
}  // namespace pelmar::core::testing
