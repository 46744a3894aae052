// Downloads driven end to end: pelmar-dev sends files through the real upload engine,
// then receives them through the real download engine from the development service,
// whose storage faults stand in for broken or slow object storage.
#include <signal.h>

#include <gtest/gtest.h>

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
#include "support/pinned_folder.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using Clock = PelmarDevProcess::Clock;

constexpr std::uint64_t kChunk = 32 * kMiB;  // the engine's chunk size up to 128 GiB
constexpr const char* kStorageGets = "/storage/*";

// Every regular file below `dir` (links not followed) by its "/"-joined relative path.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

// The engine's hidden working files (partials, resume records, ledgers) below `dir`;
// none while it does not exist.
std::vector<fs::path> working_files(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".pelmar-")) found.push_back(it->path());
  }
  return found;
}

std::optional<fs::path> working_file_ending(const fs::path& dir, std::string_view suffix) {
  for (const fs::path& path : working_files(dir)) {
    if (path.filename().string().ends_with(suffix)) return path;
  }
  return std::nullopt;
}

class DownloadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServiceProcess::start({"--account", std::string(kEmail) + ":" + kPassword});
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<DevServiceAdmin>(service_->port());
  }

  // Writes `files` (relative path -> bytes) below the sending folder.
  void put_source(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      fs::create_directories((source_ / name).parent_path());
      put_file(source_ / name, bytes, 0644);
    }
  }

  // Sends the given paths below the sending folder as one transfer; answers its slug.
  std::string send(const std::vector<std::string>& roots,
                   const std::optional<std::string>& password = std::nullopt) {
    nlohmann::json job = {{"paths", nlohmann::json::array()}, {"title", "e2e"}};
    for (const auto& root : roots) job["paths"].push_back((source_ / root).string());
    if (password) job["password"] = *password;
    const fs::path job_file = dir_ / "job.json";
    put_file(job_file, job.dump(), 0600);
    PelmarDevProcess run({"send", "--server", service_->base_url(), "--config-dir",
                          (dir_ / "sender").string(), "--email", kEmail, "--password", kPassword,
                          job_file.string()});
    const nlohmann::json last = run.last_payload();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(last.value("phase", ""), "done") << last.dump();
    admin_->reset();
    return last.value("slug", "");
  }

  std::unique_ptr<PelmarDevProcess> receive(const std::string& slug_or_link, const fs::path& dest,
                                            std::vector<std::string> extra = {},
                                            const ChildStreams& streams = {}) {
    std::vector<std::string> args = {
        "receive", "--server",   service_->base_url(), "--config-dir", (dir_ / "receiver").string(),
        "--dest",  dest.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!slug_or_link.empty()) args.push_back(slug_or_link);
    return std::make_unique<PelmarDevProcess>(std::move(args), streams);
  }

  // Runs a receive to its end; answers the last event's payload.
  nlohmann::json receive_to_end(const std::string& slug, const fs::path& dest, int want_status,
                                std::vector<std::string> extra = {}) {
    auto run = receive(slug, dest, std::move(extra));
    const nlohmann::json last = run->last_payload();
    EXPECT_EQ(run->wait(), want_status) << last.dump();
    return last;
  }

  void add_fault(nlohmann::json fault) {
    if (!fault.contains("path")) fault["path"] = kStorageGets;
    fault["method"] = fault.value("method", "GET");
    admin_->add_fault(fault);
  }

  // Object GETs since the last reset.
  std::uint64_t storage_gets() {
    std::uint64_t gets = 0;
    const nlohmann::json stats = admin_->get("/__dev/stats");
    for (const auto& [key, count] : stats["requests"].items()) {
      if (key.starts_with("GET /storage/")) gets += count.get<std::uint64_t>();
    }
    return gets;
  }

  // The storage path of the sent file `name` ("album/a.txt") of the transfer `slug`.
  std::string storage_path_of(const std::string& slug, const std::string& name) {
    const nlohmann::json listed = admin_->get("/__dev/transfers");
    for (const auto& t : listed["transfers"]) {
      if (t.value("slug", "") != slug) continue;
      for (const auto& f : t["files"]) {
        if (f.value("name", "") == name) {
          return "/storage/objects/" + t.value("transferId", "") + "/" + f.value("fileId", "");
        }
      }
    }
    ADD_FAILURE() << "no file " << name << " in " << slug;
    return "";
  }

  // Starts a receive, interrupts it once the stall added before has caught it, and
  // expects it to end "cancelled" promptly: the engine notices within about 100 ms; a
  // missed cancel would wait for the held answer (ten minutes). The bound leaves room
  // for a loaded machine.
  void cancel_once_stalled(const std::string& slug, const fs::path& dest) {
    auto run = receive(slug, dest);
    ASSERT_TRUE(wait_until([&] { return admin_->faults_fired() == 1; },
                           PelmarDevProcess::kRunLimit, "the stalled request to be held"));
    const auto signalled = Clock::now();
    run->signal(SIGINT);
    const nlohmann::json stopped = run->last_payload();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_EQ(stopped.value("phase", ""), "cancelled") << stopped.dump();
  }

  TempDir dir_;
  const fs::path source_ = dir_ / "src";
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
};

TEST_F(DownloadE2eTest, MisuseExitsWithTwoAndAnUnopenableTransferWithOneError) {
  const std::string config = (dir_ / "receiver").string();
  const std::string dest = (dir_ / "dl").string();
  const std::string server = service_->base_url();
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case misuses[] = {
      {"no transfer", {"receive", "--server", server, "--config-dir", config, "--dest", dest}},
      {"no destination", {"receive", "--server", server, "--config-dir", config, "abc"}},
      {"two transfers",
       {"receive", "--server", server, "--config-dir", config, "--dest", dest, "abc", "def"}},
      {"a link without a transfer",
       {"receive", "--server", server, "--config-dir", config, "--dest", dest, server + "/t/"}},
      {"e-mail without its password file",
       {"receive", "--server", server, "--config-dir", config, "--dest", dest, "--email", kEmail,
        "abc"}},
  };
  for (const Case& c : misuses) {
    SCOPED_TRACE(c.name);
    PelmarDevProcess run(c.args);
    EXPECT_EQ(run.next_event(), std::nullopt);
    EXPECT_EQ(run.wait(), 2);
  }

  put_source({{"locked.txt", "behind a password"}});
  const std::string slug = send({"locked.txt"}, "open sesame");
  struct Refusal {
    std::string name;
    std::vector<std::string> extra;
    std::string want_error;
  };
  const Refusal refusals[] = {
      {"no password", {}, "PASSWORD_REQUIRED"},
      {"a wrong password", {"--password", "wrong"}, "INVALID_PASSWORD"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto run = receive(slug, dest, r.extra);
    const nlohmann::json last = run->last_payload();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_EQ(last.value("phase", ""), "error");
    EXPECT_EQ(last.value("error", ""), r.want_error);
  }
  EXPECT_FALSE(fs::exists(dest));

  // The link form names the same transfer; the password opens it.
  auto run = receive(server + "/t/" + slug, dest, {"--password", "open sesame"});
  EXPECT_EQ(run->last_payload().value("phase", ""), "done");
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(read_file(fs::path(dest) / "locked.txt"), "behind a password");
}

TEST_F(DownloadE2eTest, TreeArrivesByteIdenticalBesideExistingFiles) {
  const std::map<std::string, std::string> sent = {
      {"album/empty.txt", ""},
      {"album/a.txt", "alpha"},
      {"album/sub/deeper/c.bin", pattern_bytes(70000, 3)},
      {"album/big.bin", pattern_bytes(2 * kChunk + 1000, 4)},
  };
  put_source(sent);
  const std::string slug = send({"album"});

  const fs::path dest = dir_ / "dl";
  fs::create_directories(dest / "album");
  put_file(dest / "album" / "a.txt", "mine", 0644);
  const nlohmann::json done = receive_to_end(slug, dest, 0);
  EXPECT_EQ(done.value("phase", ""), "done") << done.dump();
  EXPECT_EQ(done.value("destDir", ""), dest.string());
  EXPECT_EQ(done.value("filesDone", 0), 4);
  EXPECT_EQ(done.value("doneBytes", 0), done.value("totalBytes", 1));

  std::map<std::string, std::string> want = sent;
  want["album/a.txt"] = "mine";  // never replaced
  want["album/a (1).txt"] = "alpha";
  EXPECT_EQ(tree_of(dest), want);
  EXPECT_EQ(working_files(dest), std::vector<fs::path>{});
  // The three chunks of big.bin and one GET for each other file but the empty one.
  EXPECT_EQ(storage_gets(), 3u + 2u);
}

TEST_F(DownloadE2eTest, UnsafeSenderNamesBecomeSafeLocalNames) {
  put_source({{"odd/con.txt", "1"}, {"odd/Q1:report?.txt", "2"}, {"odd/aux", "3"}});
  const std::string odd = send({"odd"});
  const fs::path dest = dir_ / "box" / "dl";
  EXPECT_EQ(receive_to_end(odd, dest, 0).value("phase", ""), "done");
  EXPECT_EQ(tree_of(dest),
            (std::map<std::string, std::string>{
                {"odd/_con.txt", "1"}, {"odd/Q1_report_.txt", "2"}, {"odd/_aux", "3"}}));

  // A service that names a path above the destination cannot place a file there.
  put_source({{"x.txt", "climber"}});
  const std::string climber = send({"x.txt"});
  add_fault({{"path", "/api/desktop/v1/downloads/*/manifest"},
             {"setFields", {{"files.0.relativePath", "../../escape/x.txt"}}}});
  const fs::path second = dir_ / "box" / "second";
  EXPECT_EQ(receive_to_end(climber, second, 0).value("phase", ""), "done");
  EXPECT_EQ(admin_->faults_fired(), 1u);
  EXPECT_EQ(tree_of(second), (std::map<std::string, std::string>{{"escape/x.txt", "climber"}}));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "box" / "escape"));
}

// An interrupted run keeps its partial and resume record; the next run fetches only
// the chunks the record does not vouch for, including one whose bytes were damaged on
// disk meanwhile.
TEST_F(DownloadE2eTest, InterruptedRunResumesOnlyMissingChunks) {
  const std::string big = pattern_bytes(2 * kChunk + 1000, 5);  // three chunks
  put_source({{"big.bin", big}});
  const std::string slug = send({"big.bin"});

  for (const int signal_number : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    const fs::path dest = dir_ / ("dl-" + std::to_string(signal_number));
    // Two chunks pass, every later one waits for its answer until released.
    add_fault({{"skip", 2}, {"times", -1}, {"delayMs", 600000}});
    auto first = receive(slug, dest);
    auto recorded = [&] {
      const auto record = working_file_ending(dest, ".resume.json");
      if (!record) return nlohmann::json::array();
      const auto state = nlohmann::json::parse(read_file(*record), nullptr, false);
      return state.is_object() ? state["completed"] : nlohmann::json::array();
    };
    ASSERT_TRUE(wait_until([&] { return recorded().size() == 2 && admin_->faults_fired() >= 1; },
                           PelmarDevProcess::kRunLimit, "two chunks recorded and a third held"));
    first->signal(signal_number);
    const nlohmann::json stopped = first->last_payload();
    if (signal_number == SIGKILL) {
      EXPECT_EQ(first->wait(), -1);
    } else {
      EXPECT_EQ(first->wait(), 1);
      EXPECT_EQ(stopped.value("phase", ""), "cancelled") << stopped.dump();
    }
    admin_->reset();  // also lets the stalled answers go

    const auto partial = working_file_ending(dest, ".part");
    ASSERT_TRUE(partial);
    const nlohmann::json kept = recorded();
    ASSERT_EQ(kept.size(), 2u) << kept.dump();
    {
      // Damage one byte of the first recorded chunk.
      std::fstream file(*partial, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(kept[0]["index"].get<std::uint64_t>() * kChunk + 7));
      file.put(static_cast<char>(~big[kept[0]["index"].get<std::uint64_t>() * kChunk + 7]));
    }

    const nlohmann::json done = receive_to_end(slug, dest, 0);
    EXPECT_EQ(done.value("phase", ""), "done") << done.dump();
    EXPECT_EQ(storage_gets(), 2u);  // the chunk never fetched and the damaged one
    EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"big.bin", big}}));
    EXPECT_EQ(working_files(dest), std::vector<fs::path>{});
    admin_->reset();
  }
}

// A file size limit is an error like any other: the run that reaches it stops with the
// error in words, and once the limit is lifted the next run completes the file.
TEST_F(DownloadE2eTest, AFileSizeLimitStopsTheRunWithTheErrorAndTheNextRunFinishes) {
  const std::string bytes = pattern_bytes(3 * kMiB, 9);
  put_source({{"large.bin", bytes}});
  const std::string slug = send({"large.bin"});
  const fs::path dest = dir_ / "dl";

  auto limited = receive(slug, dest, {}, ChildStreams{.file_size_limit = kMiB});
  const nlohmann::json failed = limited->last_payload();
  EXPECT_EQ(limited->wait(), 1);
  EXPECT_EQ(failed.value("phase", ""), "error") << failed.dump();
  EXPECT_NE(failed.value("error", "").find("File too large (os error 27)"), std::string::npos)
      << failed.dump();
  EXPECT_FALSE(fs::exists(dest / "large.bin"));

  const nlohmann::json done = receive_to_end(slug, dest, 0);
  EXPECT_EQ(done.value("phase", ""), "done") << done.dump();
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"large.bin", bytes}}));
  EXPECT_EQ(working_files(dest), std::vector<fs::path>{});
}

TEST_F(DownloadE2eTest, LedgerSkipsIntactFilesOnRerunAndGoesAtDone) {
  put_source({{"set/a.txt", "first"}, {"set/b.txt", "second"}, {"set/c.txt", "third"}});
  const std::string slug = send({"set"});
  const std::string broken = storage_path_of(slug, "set/c.txt");
  add_fault({{"path", broken}, {"times", -1}, {"status", 404}});

  const fs::path dest = dir_ / "dl";
  const nlohmann::json failed = receive_to_end(slug, dest, 1);
  EXPECT_EQ(failed.value("phase", ""), "error") << failed.dump();
  const auto ledger = working_file_ending(dest, ".download.json");
  ASSERT_TRUE(ledger);
  const nlohmann::json recorded = nlohmann::json::parse(read_file(*ledger));
  EXPECT_EQ(recorded["completed"].size(), 2u);
  EXPECT_FALSE(fs::exists(dest / "set" / "c.txt"));

  // The ledger belongs to its download: the re-run takes up the same one.
  admin_->reset();
  const nlohmann::json done =
      receive_to_end("", dest, 0, {"--download-id", recorded.value("downloadId", "")});
  EXPECT_EQ(done.value("phase", ""), "done") << done.dump();
  EXPECT_EQ(storage_gets(), 1u);
  EXPECT_EQ(admin_->requests("GET " + broken), 1u);
  EXPECT_EQ(tree_of(dest),
            (std::map<std::string, std::string>{
                {"set/a.txt", "first"}, {"set/b.txt", "second"}, {"set/c.txt", "third"}}));
  EXPECT_EQ(working_files(dest), std::vector<fs::path>{});
}

TEST_F(DownloadE2eTest, CrcMismatchLeavesNeitherFileNorPartial) {
  std::string bytes = pattern_bytes(5000, 6);
  put_source({{"data.bin", bytes}});
  const std::string slug = send({"data.bin"});
  const std::string expected = crc32_hex_of(bytes);
  bytes[1234] = static_cast<char>(~bytes[1234]);
  add_fault({{"times", -1}, {"corruptAt", 1234}});

  const fs::path dest = dir_ / "dl";
  const nlohmann::json failed = receive_to_end(slug, dest, 1);
  EXPECT_EQ(failed.value("phase", ""), "error");
  EXPECT_EQ(failed.value("error", ""),
            "CRC mismatch for data.bin: expected " + expected + ", got " + crc32_hex_of(bytes));
  // Only the ledger of the unfinished download may stay.
  for (const auto& [name, content] : tree_of(dest)) {
    EXPECT_TRUE(name.ends_with(".download.json")) << name;
  }
}

TEST_F(DownloadE2eTest, ExpiredUrlIsRenewedOnceAndTheRunFinishes) {
  const std::string bytes = pattern_bytes(3000, 7);
  put_source({{"late.bin", bytes}});
  const std::string slug = send({"late.bin"});
  // The first GET is held while every URL handed out so far expires. The engine skips
  // a refusal's renewal within 5 s of the last one (or of the start), so the hold
  // outlasts that, and the refusal is answered by one renewal.
  add_fault({{"delayMs", 5500}});
  const fs::path dest = dir_ / "dl";
  auto run = receive(slug, dest);
  ASSERT_TRUE(wait_until([&] { return admin_->faults_fired() == 1; }, PelmarDevProcess::kRunLimit,
                         "the first GET to be held"));
  admin_->post("/__dev/urls/expire", nlohmann::json::object());

  const nlohmann::json done = run->last_payload();
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(done.value("phase", ""), "done") << done.dump();
  EXPECT_EQ(storage_gets(), 2u);
  std::uint64_t renewals = 0;
  const nlohmann::json stats = admin_->get("/__dev/stats");
  for (const auto& [key, count] : stats["requests"].items()) {
    if (key.starts_with("POST /api/desktop/v1/downloads/") && key.ends_with("/renew")) {
      renewals += count.get<std::uint64_t>();
    }
  }
  EXPECT_EQ(renewals, 1u);
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"late.bin", bytes}}));
}

// How broken answers of storage end a file of two chunks.
TEST_F(DownloadE2eTest, BrokenStorageAnswersEndAsTheRangeRulesSay) {
  const std::string bytes = pattern_bytes(kChunk + 1000, 8);
  put_source({{"two.bin", bytes}});
  const std::string slug = send({"two.bin"});

  struct Case {
    std::string name;
    nlohmann::json fault;
    std::string want_error;  // empty: the run ends "done"
    std::uint64_t want_gets;
  };
  const Case cases[] = {
      {"whole file for the first chunk", {{"ignoreRangeFrom", 0}, {"times", -1}}, "", 1},
      {"whole file from the second chunk on",
       {{"ignoreRangeFrom", 1}, {"times", -1}},
       "server ignored Range request mid-file",
       2},
      // A short body is retried (after a back-off of about a second) and then passes.
      {"one byte short once", {{"bodyDelta", -1}}, "", 3},
      {"one byte long",
       {{"bodyDelta", 1}, {"times", -1}},
       "server sent more bytes than expected",
       1},
      {"a Content-Range without the total",
       {{"headers", {{"Content-Range", "bytes 0-33554431/*"}}}, {"times", -1}},
       "download response carried an invalid Content-Range",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_fault(c.fault);
    const fs::path dest = dir_ / ("dl-" + std::to_string(n++));
    const nlohmann::json last = receive_to_end(slug, dest, c.want_error.empty() ? 0 : 1);
    EXPECT_EQ(storage_gets(), c.want_gets);
    if (c.want_error.empty()) {
      EXPECT_EQ(last.value("phase", ""), "done") << last.dump();
      EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{{"two.bin", bytes}}));
    } else {
      EXPECT_EQ(last.value("phase", ""), "error");
      EXPECT_EQ(last.value("error", ""), c.want_error);
      EXPECT_FALSE(fs::exists(dest / "two.bin"));
    }
    admin_->reset();
  }
}

TEST_F(DownloadE2eTest, SymlinkedFolderIsRefusedAndNothingIsWrittenThroughIt) {
  put_source({{"album/sub/x.txt", "inside"}});
  const std::string slug = send({"album"});
  const fs::path dest = dir_ / "dl";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(dest / "album");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dest / "album" / "sub");

  const nlohmann::json failed = receive_to_end(slug, dest, 1);
  EXPECT_EQ(failed.value("phase", ""), "error");
  EXPECT_EQ(failed.value("error", ""), "download folder component is not a safe directory: " +
                                           (dest / "album" / "sub").string());
  EXPECT_EQ(dir_entries(outside), std::vector<std::string>{});
  EXPECT_EQ(storage_gets(), 0u);
}

// A folder of a running download renamed away and replaced by a link to another folder:
// the run goes on in the folders it opened (wherever they now are) and ends "done",
// and nothing at all (file, partial, resume record, ledger) appears behind the link.
TEST_F(DownloadE2eTest, FolderSwappedForALinkMidRunLeadsNowhereOutside) {
  const std::string bytes = pattern_bytes(4000, 11);
  put_source({{"album/sub/x.bin", bytes}});
  const std::string slug = send({"album"});
  struct Case {
    std::string name;
    std::string swapped;  // relative to the destination's parent
    std::string moved;
    std::string published;  // relative to the destination's parent, after the swap
  };
  const Case cases[] = {
      {"a sub-folder", "dl/album/sub", "dl/album/moved", "dl/album/moved/x.bin"},
      {"the destination", "dl", "dl-moved", "dl-moved/album/sub/x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir root;
    const fs::path dest = root / "dl";
    // The outside folder mirrors the tree, so that a path through the link would lead
    // somewhere.
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "album" / "sub");
    // The only object GET waits until released: the job has its folders and its
    // partial by then.
    add_fault({{"delayMs", 600000}});
    auto run = receive(slug, dest);
    ASSERT_TRUE(wait_until([&] { return admin_->faults_fired() == 1; },
                           PelmarDevProcess::kRunLimit, "the object GET to be held"));
    ASSERT_TRUE(working_file_ending(dest / "album" / "sub", ".part"));

    swap_for_link(root / c.swapped, root / c.moved, outside);
    admin_->post("/__dev/faults/release", nlohmann::json::object());

    const nlohmann::json last = run->last_payload();
    EXPECT_EQ(run->wait(), 0) << last.dump();
    EXPECT_EQ(last.value("phase", ""), "done") << last.dump();
    EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{}));
    EXPECT_EQ(working_files(outside), std::vector<fs::path>{});
    EXPECT_EQ(read_file(root / c.published), bytes);
    EXPECT_EQ(working_files(root / c.moved), std::vector<fs::path>{});
    admin_->reset();
  }
}

TEST_F(DownloadE2eTest, CancelWhileStorageWithholdsHeadersEndsPromptlyKeepingThePartial) {
  put_source({{"slow.bin", pattern_bytes(4000, 9)}});
  const std::string slug = send({"slow.bin"});
  add_fault({{"delayMs", 600000}});
  const fs::path dest = dir_ / "dl";
  cancel_once_stalled(slug, dest);
  EXPECT_TRUE(working_file_ending(dest, ".part"));
  EXPECT_TRUE(working_file_ending(dest, ".resume.json"));
  EXPECT_FALSE(fs::exists(dest / "slow.bin"));
}

TEST_F(DownloadE2eTest, CancelWhileTheServiceWithholdsTheManifestEndsCancelledPromptly) {
  put_source({{"a.txt", pattern_bytes(100, 3)}});
  const std::string slug = send({"a.txt"});
  add_fault({{"path", "/api/desktop/v1/downloads/*/manifest"}, {"delayMs", 600000}});
  cancel_once_stalled(slug, dir_ / "dl");
}

}  // namespace
}  // namespace pelmar::core::testing
