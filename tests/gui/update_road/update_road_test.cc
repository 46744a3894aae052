// Self-update through the real program's page under a virtual display: the program,
// as the AppImage build trusting a minisign key made here, runs from a copy that stands
// for the installed AppImage, against the development service as the update service.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/stored_auth.h"
#include "base/base64.h"
#include "base/json.h"
#include "gui/desktop_process_support.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::DevServiceAdmin;
using core::testing::DevServiceProcess;
using core::testing::MinisignSigner;
using core::testing::TempDir;

// Each test publishes an archive and a signed manifest to the local service, adds a fault where it
// needs one, and only then calls start(), because the first report read from the program is
// already its check for a release. From there the test follows the update through printed lines:
// driver_step() takes the page's reports in order, and "[restarted]" lines come from the recorder
// packed as the new AppImage. One test lets the update through and inspects how the recorder was
// started. The other two make the install fail and use expect_untouched() to show that the old
// file and the running process remain.
constexpr std::string_view kDownloadPath = "/desktop/pelmar-0.1.25.tar.gz";
// An argument the program was started with, which its restart must hand on.
constexpr std::string_view kArgument = "https://example.invalid/kept-argument";
// Compared whole with the page's "refused" report, so a change of this wording in the program has
// to be made here too.
constexpr std::string_view kGateText =
    "An account change or update is in progress. Wait before starting a transfer.";

// Whether two files hold the same bytes, compared piece by piece.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 16);
  std::vector<char> y(1 << 16);
  // Both files are read in each round, so a length difference shows as unequal counts. The last,
  // short read sets eof and fail, but its bytes are still compared through gcount(): 70000 bytes
  // are compared as 65536 and then 4464.
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
      return false;
    }
  }
  // A file that could not be opened fails without eof, so two missing files count as different,
  // not as equal.
  return left.eof() && right.eof();
}

class UpdateRoadTest : public ::testing::Test {
 protected:
  // The order matters: the admin client needs the service's port, and the configuration needs its
  // base URL before the program reads it. A failed ASSERT leaves SetUp early, and the test body is
  // then not run.
  void SetUp() override {
    auto started = DevServiceProcess::start();
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<DevServiceAdmin>(service_->port());
    const fs::path config = home_ / "config" / "com.pelmar.desktop";
    fs::create_directories(config);
    ASSERT_TRUE(core::write_config_file(config, service_->base_url()));
    fs::create_directories(installed().parent_path());
    // A copy is installed because a successful update overwrites the file the program runs from;
    // the built binary stays intact as the reference for expect_untouched().
    fs::copy_file(PELMAR_UPDATE_ROAD_BIN, installed());
    fs::permissions(installed(), fs::perms(0755));
  }

  fs::path installed() const { return home_ / "apps" / "pelmar.AppImage"; }

  void publish(std::string_view path, std::string_view bytes) const {
    // Base64 carries the archive's binary bytes through JSON, whose strings have to be valid text.
    admin_->post("/__dev/update-files", Json{{"path", path}, {"base64", core::base64_encode(bytes)}});
  }

  // The release manifest: 0.1.25 for this build's platform at the download path.
  void publish_release(std::string_view notes, std::string_view signature) const {
    const Json manifest{
        {"version", "0.1.25"},
        {"notes", notes},
        {"pub_date", "2025-03-04T09:05:00Z"},
        {"platforms",
         {{"linux-x86_64-appimage",
           {{"url", service_->base_url() + std::string(kDownloadPath)}, {"signature", signature}}}}}};
    publish("/desktop/updater.json", manifest.dump());
  }

  // A gzip-compressed tar archive of these files, made by tar.
  std::string archive_of(const std::map<std::string, std::string>& files) {
    // The counter gives each archive a folder of its own (pack-1, pack-2), so files packed earlier
    // in the same test do not slip into a later archive.
    const fs::path dir = home_ / ("pack-" + std::to_string(++packs_));
    fs::create_directories(dir / "content");
    for (const auto& [name, bytes] : files) core::testing::put_file(dir / "content" / name, bytes, 0755);
    const std::string out = (dir / "release.tar.gz").string();
    // With -C and "." the entries are named relative to the content folder (./pelmar.AppImage),
    // without the temporary path. A failure is recorded with EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    EXPECT_EQ(core::testing::run_program({"tar", "-czf", out, "-C", (dir / "content").string(), "."}), 0);
    return core::testing::read_file(out);
  }

  // The installed copy, started with APPIMAGE naming it and kArgument.
  std::unique_ptr<DesktopProcess> start(std::uint64_t download_cap = std::uint64_t{1} << 30) {
    const std::map<std::string, std::string> env{
        {"APPIMAGE", installed().string()},
        {"PELMAR_TEST_UPDATE_ENDPOINT", service_->base_url() + "/desktop/updater.json"},
        {"PELMAR_TEST_UPDATE_PUBKEY", signer_.public_key()},
        {"PELMAR_TEST_UPDATE_DOWNLOAD_CAP", std::to_string(download_cap)},
    };
    // The child inherits this process's environment, so the variables must be set before
    // DesktopProcess is constructed. They are removed right after, so that programs started later
    // do not inherit them.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    auto program = std::make_unique<DesktopProcess>(home_.path(), std::vector<std::string>{std::string(kArgument)},
                                                    fs::path(), installed().string());
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    return program;
  }

  // The detail of the page driver's next report, which must be `step`.
  static std::string driver_step(DesktopProcess& program, std::string_view step) {
    constexpr std::string_view kMarker = "[update-driver] ";
    // The wait uses up the next report even if it is for another step, so calls must follow the
    // order in which the driver reports.
    const auto line = program.wait_for_line(kMarker, std::chrono::seconds(240));
    if (!line) return "(no report)";
    // Text before the marker is dropped: "[update-driver] install-failed: hold: x" becomes
    // "install-failed: hold: x" here and "hold: x" once the step's prefix is cut. Mismatches come
    // back as text, so the caller's comparison fails and shows them.
    const std::string report = line->substr(line->find(kMarker) + kMarker.size());
    const std::string prefix = std::string(step) + ": ";
    if (!report.starts_with(prefix)) return "(unexpected report) " + report;
    return report.substr(prefix.size());
  }

  // The old AppImage is in place, byte for byte, alone, and nothing was started.
  void expect_untouched(DesktopProcess& program) const {
    EXPECT_TRUE(same_bytes(installed(), PELMAR_UPDATE_ROAD_BIN));
    // A download, backup or half-written file left beside the AppImage would appear as a second
    // entry.
    EXPECT_EQ(core::testing::dir_entries(installed().parent_path()),
              std::vector<std::string>{"pelmar.AppImage"});
    // Still running after a second means the process was not replaced by the recorder, which exits
    // at once. This wait also reads pending output, so it has to come before the search through
    // lines().
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(1)), std::nullopt);
    for (const std::string& line : program.lines()) {
      EXPECT_EQ(line.find("[restarted]"), std::string::npos) << line;
    }
  }

  // Members are destroyed in reverse order, so the folder outlives the service and the admin
  // client.
  TempDir home_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
  MinisignSigner signer_;
  // Serves both as the payload packed into archives and as the bytes expected at the installed
  // path after an update.
  const std::string recorder_ = core::testing::read_file(PELMAR_RECORDER_BIN);
  int packs_ = 0;
};

TEST_F(UpdateRoadTest, AVerifiedUpdateTakesThePlaceOfTheAppImageAndStartsAsItWasStarted) {
  const std::string archive = archive_of({{"pelmar.AppImage", recorder_}});
  publish(kDownloadPath, archive);
  publish_release("Faster transfers.", signer_.sign(archive));
  auto program = start();

  // The manifest's pub_date 2025-03-04T09:05:00Z reaches the page in another form, with a space
  // for the T, an hour without its leading zero, and a spelled-out offset.
  EXPECT_EQ(driver_step(*program, "check"),
            R"(Version 0.1.25 is ready. {"available":true,"currentVersion":"0.1.24",)"
            R"("latestVersion":"0.1.25","notes":"Faster transfers.",)"
            R"("pubDate":"2025-03-04 9:05:00.0 +00:00:00"})");
  // The same process, now the new file: it reports how it was started.
  const auto first = program->wait_for_line("[restarted] ", std::chrono::seconds(240));
  ASSERT_TRUE(first) << "the program did not restart";
  std::vector<std::string> arguments;
  std::string descriptors;
  std::vector<std::string> environment;
  // Ends at the recorder's "end" line, or when no further line comes. An environment value with
  // line breaks is printed over several lines; those after the first lack the marker and are
  // skipped.
  for (std::optional<std::string> line = first; line && line->find("[restarted] end") == std::string::npos;
       line = program->wait_for_line("[restarted] ")) {
    // 12 is the length of "[restarted] ". The rest splits at its first ": ", so a value that
    // itself holds ": " stays whole.
    const std::string report = line->substr(line->find("[restarted] ") + 12);
    const std::string key = report.substr(0, report.find(": "));
    const std::string value = report.substr(report.find(": ") + 2);
    if (key == "program") {
      EXPECT_EQ(value, installed().string());
    } else if (key == "argument") {
      arguments.push_back(value);
    } else if (key == "descriptors") {
      descriptors = value;
    } else if (key == "environment") {
      environment.push_back(value);
    }
  }
  // This is the recorder's own exit status, seen through the process id of the program the test
  // started.
  EXPECT_EQ(program->wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(arguments, std::vector<std::string>{std::string(kArgument)});
  // Standard input is expected only if the test itself has it open; F_GETFD gives -1 on a closed
  // descriptor. Any further number would be a descriptor of the old program that leaked through
  // the restart.
  EXPECT_EQ(descriptors, fcntl(STDIN_FILENO, F_GETFD) != -1 ? "0 1 2" : "1 2");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "APPIMAGE=" + installed().string()),
            environment.end());

  EXPECT_EQ(core::testing::read_file(installed()), recorder_);
  EXPECT_EQ(core::testing::mode_of(installed()), 0755u);
  EXPECT_EQ(core::testing::dir_entries(installed().parent_path()),
            std::vector<std::string>{"pelmar.AppImage"});
}

TEST_F(UpdateRoadTest, RefusedUpdatesLeaveTheAppImageAndStartNothing) {
  // 16 MiB is 16777216 bytes, the number in the last case's message; that case pads its answer to
  // 16777217, one byte past the limit.
  constexpr std::uint64_t kCap = 16 * 1024 * 1024;
  const MinisignSigner stranger;
  const std::string archive = archive_of({{"pelmar.AppImage", recorder_}});
  const std::string other = archive_of({{"pelmar.AppImage", recorder_ + "tampered"}});
  // Signed with the trusted key below, so the signature passes and the refusal has to come from
  // the archive's contents.
  const std::string two_files = archive_of({{"a.AppImage", recorder_}, {"b.AppImage", recorder_}});
  struct Case {
    // Published as the release notes and expected again as the prefix of the failure report, which
    // ties each report to its case.
    const char* notes;
    std::function<void()> publish;
    std::string want;
  };
  const Case cases[] = {
      {"another key",
       [&] {
         publish(kDownloadPath, archive);
         publish_release("another key", stranger.sign(archive));
       },
       "The signature was created with a different key than the one provided"},
      {"other bytes than signed",
       [&] {
         publish(kDownloadPath, other);
         publish_release("other bytes than signed", signer_.sign(archive));
       },
       "The signature verification failed"},
      {"two files",
       [&] {
         publish(kDownloadPath, two_files);
         publish_release("two files", signer_.sign(two_files));
       },
       "update archive holds more than one file"},
      {"over the cap",
       [&] {
         publish(kDownloadPath, archive);
         // Sent without a length, so only the bytes read can tell.
         admin_->add_fault(Json{{"method", "GET"},
                                {"path", std::string(kDownloadPath)},
                                {"body", "x"},
                                {"padToBytes", kCap + 1},
                                {"chunked", true}});
         publish_release("over the cap", signer_.sign(archive));
       },
       "server response body exceeds 16777216 bytes"},
  };
  // The first case must be in place before the program starts and checks. The loop therefore skips
  // publishing it, and the same process goes on to meet the later cases, so a refusal must also
  // leave it able to check again.
  cases[0].publish();
  auto program = start(kCap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notes);
    if (&c != &cases[0]) {
      // The reset comes before publishing, so that it does not undo what the new case sets up.
      admin_->reset();
      c.publish();
    }
    EXPECT_TRUE(driver_step(*program, "check").starts_with("Version 0.1.25 is ready. "));
    EXPECT_EQ(driver_step(*program, "install-failed"), std::string(c.notes) + ": " + c.want);
    expect_untouched(*program);
  }
}

TEST_F(UpdateRoadTest, TransfersWaitForTheInstallAndStartAgainOnceItFailed) {
  const std::string archive = archive_of({{"pelmar.AppImage", recorder_}});
  const std::string signature = signer_.sign(archive);
  publish(kDownloadPath, archive);
  publish_release("hold", signature);
  // The download is held until released, then answered 500.
  admin_->add_fault(
      Json{{"method", "GET"}, {"path", std::string(kDownloadPath)}, {"delayMs", 600000}, {"status", 500}});
  auto program = start();
  EXPECT_TRUE(driver_step(*program, "check").starts_with("Version 0.1.25 is ready. "));
  ASSERT_TRUE(core::testing::wait_until(
      [&] {
        // Without this reading, a full output pipe could block the program before it asks for the
        // download.
        program->wait_exit(std::chrono::seconds(1));  // drains its output meanwhile
        return admin_->faults_fired() >= 1;
      },
      std::chrono::minutes(4), "the install's download to be held", std::chrono::milliseconds(50)));
  // Published only once the download is known to be held, so the changed notes cannot show up
  // before the install is under way. The archive is the same, so its signature still fits.
  publish_release("held", signature);
  EXPECT_EQ(driver_step(*program, "transfer-during-install"), "refused " + std::string(kGateText));

  // Ends the hold now instead of after its 600000 ms, ten minutes, which is longer than
  // driver_step() waits.
  admin_->post("/__dev/faults/release", Json::object());
  // The prefix is still "hold" although the manifest now says "held": the failure belongs to the
  // release whose install was started.
  EXPECT_EQ(driver_step(*program, "install-failed"),
            "hold: Download request failed with status: 500 Internal Server Error");
  EXPECT_EQ(driver_step(*program, "transfer-after-failure"), "accepted");
  expect_untouched(*program);
}

}  // namespace
}  // namespace pelmar::app::testing
