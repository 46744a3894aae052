// Uploads driven end to end: pelmar-dev runs the real upload engine against the
// development service, and the tests read its event lines and the service's records.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_account.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/pattern_bytes.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

using Json = nlohmann::json;
using Clock = PelmarDevProcess::Clock;

// Runs the command-line sender as a child process and judges it by its last event, its exit status
// and what the service recorded. Most tests start a service, write the source files and a job that
// lists them, and launch the sender; start_service() has to come before send(), which needs the
// service's address. Faults added to the service hold PUTs back, so that a test can signal, kill
// or compete with a run at a known point. Runs in one test share a configuration directory, which
// is how a later run meets the state of an earlier one.
constexpr auto kRunLimit = PelmarDevProcess::kRunLimit;
constexpr const char* kHeldElsewhere =
    "these files are already being uploaded by another pelmar process";

class UploadE2eTest : public ::testing::Test {
 protected:
  // May be called again within a test: the new service is running before the old object is
  // replaced, and the admin client is rebuilt because the address may have changed.
  void start_service(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--account", std::string(kEmail) + ":" + kPassword});
    auto started = DevServiceProcess::start(flags);
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<httplib::Client>(service_->base_url());
  }

  // Every call writes to the same path, so a test that needs a second job has to be done with the
  // first.
  std::filesystem::path write_job(const std::vector<std::filesystem::path>& paths) {
    Json job = {{"paths", Json::array()}, {"title", "e2e"}};
    for (const auto& p : paths) job["paths"].push_back(p.string());
    const auto path = dir_ / "job.json";
    put_file(path, job.dump(), 0600);
    return path;
  }

  std::unique_ptr<PelmarDevProcess> send(const std::filesystem::path& job) {
    return std::make_unique<PelmarDevProcess>(std::vector<std::string>{
        "send", "--server", service_->base_url(), "--config-dir", (dir_ / "config").string(),
        "--email", kEmail, "--password", kPassword, job.string()});
  }

  Json admin_get(const std::string& path) {
    const auto answer = admin_->Get(path);
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? Json::parse(answer->body, nullptr, false) : Json();
  }
  void admin_post(const std::string& path, const Json& body) {
    const auto answer = admin_->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << path;
  }
  void add_fault(const Json& fault) { admin_post("/__dev/faults", fault); }

  std::uint64_t faults_fired() const { return DevServiceAdmin(service_->port()).faults_fired(); }
  // Storage PUTs received since the last reset.
  std::uint64_t storage_puts() {
    std::uint64_t puts = 0;
    const Json stats = admin_get("/__dev/stats");
    for (const auto& [key, count] : stats["requests"].items()) {
      // The keys begin with the method and a space. The counts are summed over whatever paths
      // follow, since each object is put to a path of its own.
      if (key.starts_with("PUT ")) puts += count.get<std::uint64_t>();
    }
    return puts;
  }

  // The transfer with this slug as the service stores it.
  Json transfer_with_slug(const std::string& slug) {
    const Json listed = admin_get("/__dev/transfers");
    for (const auto& t : listed["transfers"]) {
      if (t.value("slug", "") == slug) return t;
    }
    ADD_FAILURE() << "no transfer " << slug;
    return Json();
  }

  // Expects a finished run whose stored files are exactly `want` (name -> bytes).
  void expect_delivered(PelmarDevProcess& run, const std::map<std::string, std::string>& want) {
    const Json last = run.last_payload();
    EXPECT_EQ(run.wait(), 0);
    ASSERT_EQ(last.value("phase", ""), "done") << last.dump();
    ASSERT_TRUE(last.contains("link") && last.contains("slug")) << last.dump();
    std::map<std::string, std::pair<std::uint64_t, std::string>> stored;
    const Json transfer = transfer_with_slug(last["slug"]);
    for (const auto& f : transfer["files"]) {
      // A checksum that is not a string becomes "none", so a file stored without one appears as a
      // mismatch in the comparison and doesn't throw.
      stored[f["name"]] = {f["size"].get<std::uint64_t>(),
                           f["crc32"].is_string() ? f["crc32"].get<std::string>() : "none"};
    }
    std::map<std::string, std::pair<std::uint64_t, std::string>> expected;
    for (const auto& [name, bytes] : want) expected[name] = {bytes.size(), crc32_hex_of(bytes)};
    // Comparing whole maps catches a missing file, an extra one, and a wrong size or checksum in
    // one step.
    EXPECT_EQ(stored, expected);
  }

  // Declared first and so destroyed last, after the service and the client.
  TempDir dir_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<httplib::Client> admin_;
};

TEST_F(UploadE2eTest, MisuseExitsWithTwoAndPrintsNoEvents) {
  const std::string config = (dir_ / "config").string();
  const std::string job = (dir_ / "job.json").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // No service is started and the job file is not written, so status 2 has to come from the
  // arguments alone. Runs that fail or are cancelled in the tests below end with 1.
  const Case cases[] = {
      {"unknown command", {"upload", job}},
      {"no job", {"send", "--server", "http://127.0.0.1:9", "--config-dir", config}},
      {"no server", {"send", "--config-dir", config, job}},
      {"email without password",
       {"send", "--server", "http://127.0.0.1:9", "--config-dir", config, "--email", kEmail, job}},
      {"unknown flag",
       {"send", "--server", "http://127.0.0.1:9", "--config-dir", config, "--verbose", "1", job}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PelmarDevProcess run(c.args);
    EXPECT_EQ(run.next_event(), std::nullopt);
    EXPECT_EQ(run.wait(), 2);
  }
}

TEST_F(UploadE2eTest, SingleFilesArriveByteIdentical) {
  struct Case {
    std::string name;
    std::vector<std::string> service_flags;
    std::uint64_t size;
  };
  // The sizes sit on either side of the limit: 67108863 bytes and 67108864. With parts of 5 MiB,
  // the last file needs three: two full ones and one of 1 MiB + 517 bytes.
  const Case cases[] = {
      {"empty", {}, 0},
      {"a few bytes", {}, 5},
      // Below 64 MiB the CRC-32 is taken over the whole file before the upload starts;
      // from 64 MiB on it is combined from the parts.
      {"just under the whole-file hash limit", {}, 64 * kMiB - 1},
      {"at the whole-file hash limit", {}, 64 * kMiB},
      {"multipart with small parts",
       {"--part-size", std::to_string(5 * kMiB), "--multipart-threshold", std::to_string(5 * kMiB)},
       11 * kMiB + 517},
  };
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_service(c.service_flags);
    // The increment takes effect before the file name is built, so the first case has content from
    // seed 1 in file-2.bin. Each case gets its own content and name.
    const std::string bytes = pattern_bytes(c.size, seed++);
    const auto file = dir_ / ("file-" + std::to_string(seed) + ".bin");
    put_file(file, bytes, 0644);
    auto run = send(write_job({file}));
    expect_delivered(*run, {{file.filename().string(), bytes}});
  }
}

TEST_F(UploadE2eTest, FolderTreeArrivesWithoutOsMetadataFiles) {
  start_service();
  const auto root = dir_ / "album";
  std::filesystem::create_directories(root / "sub" / "deeper");
  // The keys serve both as paths below dir_ and as the names expected in the transfer, which begin
  // with the name of the chosen folder. The empty file "c" has to arrive as well.
  const std::map<std::string, std::string> kept = {
      {"album/a.txt", "alpha"},
      {"album/sub/b.bin", pattern_bytes(70000, 7)},
      {"album/sub/deeper/c", ""},
  };
  for (const auto& [name, bytes] : kept) put_file(dir_ / name, bytes, 0644);
  for (const char* skipped : {"album/.DS_Store", "album/sub/Thumbs.db", "album/sub/desktop.ini",
                              "album/sub/deeper/._c"}) {
    put_file(dir_ / skipped, "metadata", 0644);
  }
  auto run = send(write_job({root}));
  expect_delivered(*run, kept);
}

TEST_F(UploadE2eTest, SecondRunOnLockedFilesFailsAndTheFirstCancelsOnSignal) {
  start_service();
  const auto file = dir_ / "held.bin";
  put_file(file, pattern_bytes(4096, 3), 0644);
  const auto job = write_job({file});
  // Held until the service stops: the first run is still sending when it is signalled.
  add_fault({{"method", "PUT"}, {"path", "*"}, {"delayMs", 600000}});

  auto first = send(job);
  // Once the PUT is held, the first run is known to be in the middle of its upload, so the second
  // run really competes with it.
  ASSERT_TRUE(wait_until([&] { return faults_fired() >= 1; }, kRunLimit, "the PUT to be held"));

  auto second = send(job);
  const Json refused = second->last_payload();
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(refused.value("phase", ""), "error");
  EXPECT_EQ(refused.value("error", ""), kHeldElsewhere);

  const auto signalled = Clock::now();
  first->signal(SIGTERM);
  // SIGTERM has to lead to a last event and exit status 1, so the run must end itself and not
  // simply be killed by the signal.
  const Json stopped = first->last_payload();
  EXPECT_EQ(first->wait(), 1);
  EXPECT_EQ(stopped.value("phase", ""), "cancelled");
  // A missed cancel would wait for the held answer; room for a loaded machine.
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10));
}

TEST_F(UploadE2eTest, KilledRunResumesWithoutResendingCompletedFiles) {
  start_service();
  const auto root = dir_ / "batch";
  std::filesystem::create_directories(root);
  std::map<std::string, std::string> files;
  // Sizes from 20000 to 20003 and different seeds make the files distinct, so content stored under
  // the wrong name is noticed.
  for (int i = 0; i < 4; ++i) {
    const std::string name = "batch/f" + std::to_string(i) + ".bin";
    files[name] = pattern_bytes(20000 + i, 10 + i);
    put_file(dir_ / name, files[name], 0644);
  }
  const auto job = write_job({root});
  // Two storage PUTs pass, every later one stalls until the run is killed.
  add_fault({{"method", "PUT"}, {"path", "*"}, {"skip", 2}, {"times", -1}, {"delayMs", 8000}});

  // The session's state file and journal: which files the run has recorded as complete.
  const auto sessions = dir_ / "config" / "upload-sessions";
  auto recorded_complete = [&] {
    std::map<std::uint64_t, bool> complete;
    // Polling may begin before the directory exists. With an error code the iterator is then
    // simply at its end, and the count is 0.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
      if (entry.path().extension() != ".journal") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const Json record = Json::parse(line, nullptr, false);
        // A line may be read while it is still being written, or be cut short by the kill, so text
        // that doesn't parse is skipped.
        if (record.is_discarded()) continue;
        // Later records replace earlier ones for the same index: a file recorded first with a null
        // checksum and then with a value counts once, as complete.
        complete[record["index"]] = !record["file"]["completedCrc32"].is_null();
      }
    }
    std::size_t count = 0;
    for (const auto& [index, done] : complete) count += done ? 1 : 0;
    return count;
  };
  auto state_json = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
      if (entry.path().extension() == ".json") return Json::parse(read_file(entry.path()));
    }
    return Json();
  };

  auto first = send(job);
  ASSERT_TRUE(wait_until([&] { return recorded_complete() >= 2 && faults_fired() >= 1; }, kRunLimit,
                         "two files recorded complete and a PUT held"));
  // SIGKILL can't be handled, so the next run finds just what was already on disk. Waiting for the
  // process to end makes sure the journal no longer grows when it is counted.
  first->signal(SIGKILL);
  first->wait();
  // Counted again after the kill because a stalled PUT goes on after 8 seconds, so more than two
  // files may be complete by now.
  const std::size_t completed = recorded_complete();
  // Read before the second run starts, since that run works in the same configuration directory
  // and may change the state.
  const std::string creation_request_id = state_json().value("creationRequestId", "");
  ASSERT_FALSE(creation_request_id.empty());

  // Restarts the request counts, so that storage_puts() sees the second run alone.
  admin_post("/__dev/reset", Json::object());
  auto again = send(job);
  expect_delivered(*again, files);
  // If two of the four files were complete, exactly two PUTs are expected. The delivery check
  // before this still wants all four in the transfer.
  EXPECT_EQ(storage_puts(), files.size() - completed);
  const Json created = admin_get("/__dev/stats")["last"]["POST /api/desktop/v1/transfers"];
  ASSERT_TRUE(created["body"].is_string()) << created.dump();
  // The recorded body is a string holding JSON, so it is parsed a second time. The same request id
  // shows that the second run asked for the transfer of the killed run and not for a new one.
  EXPECT_EQ(Json::parse(created["body"].get<std::string>()).value("creationRequestId", ""),
            creation_request_id);
}

}  // namespace
}  // namespace pelmar::core::testing
