/*
 * Runs the update commands end to end: a test publishes a release manifest and a download on the
 * development service, calls check_for_updates or install_update through the shell, then inspects
 * the AppImage, the exit requests and the account-change gate. use_env() builds a fresh
 * self-update setup, and publish_update() signs with the key that setup trusts, so a test can
 * break one link of that chain to get one failure. A failed install must leave the file unchanged
 * and the gate open; a good one swaps the file and requests a restart exit.
 */
#include "shell/update_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/base64.h"
#include "shell_rig_support.h"
#include "support/fake_env.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "update/install_family.h"

namespace pelmar::app {
namespace {

using core::Json;
using core::testing::MinisignSigner;
using core::testing::TempDir;
using testing::ShellRig;

constexpr std::string_view kOldAppImage = "old AppImage bytes";
constexpr std::string_view kNewAppImage = "new AppImage bytes, version 0.1.25";
constexpr std::string_view kDownloadPath = "/desktop/updates/pelmar.AppImage";

// A shell over the development service whose self-update reads the service's release
// manifest, trusts a fresh minisign key and replaces a test AppImage.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = ShellRig::start();
    ASSERT_TRUE(rig_);
    core::testing::put_file(appimage(), kOldAppImage, 0755);
    use_env({});
  }

  std::filesystem::path appimage() const { return apps_ / "pelmar.AppImage"; }

  // Self-update over this environment (APPIMAGE is always the test AppImage).
  update::SelfUpdate& use_env(std::map<std::string, std::string> vars) {
    vars.emplace("APPIMAGE", appimage().string());
    // A new object on each call drops the size caps, package kind and restart hook that an earlier
    // case changed.
    auto self = std::make_shared<update::SelfUpdate>();
    self->install = update::InstallFamilyInputs{
        .package_kind = update::PackageKind::AppImage,
        .env = core::testing::fake_env(std::move(vars)),
        .marker_path = marker_dir_ / "install-family.json",
    };
    self->updater.endpoint = rig_->server_url() + "/desktop/updater.json";
    self->updater.public_key = signer_.public_key();
    // Does nothing, so an install goes on without waiting; the restart test puts a probe of the
    // gate here instead.
    self->wait_for_restart = [] {};
    rig_->state().self_update = self;
    // Not an owner: the pointer is good until the next use_env() call replaces the object held by
    // the state.
    self_ = self.get();
    return *self;
  }

  void publish(std::string_view path, std::string_view bytes) const {
    // Base64 lets archive bytes, which need not be valid text, travel inside JSON.
    rig_->admin().post("/__dev/update-files",
                       Json{{"path", path}, {"base64", core::base64_encode(bytes)}});
  }

  // A manifest offering `version` for the AppImage platform at the service's download.
  void publish_release(std::string_view version, std::string_view signature,
                       std::string_view platform = "linux-x86_64-appimage") const {
    const Json manifest{
        {"version", version},
        {"platforms",
         {{platform,
           {{"url", rig_->server_url() + std::string(kDownloadPath)}, {"signature", signature}}}}}};
    publish("/desktop/updater.json", manifest.dump());
  }

  // The download and a manifest offering 0.1.25 signed by the test key.
  void publish_update(std::string_view bytes) const {
    publish(kDownloadPath, bytes);
    // The signature is made over the same bytes that are served, so this release verifies unless a
    // case changes something.
    publish_release("0.1.25", signer_.sign(bytes));
  }

  // Finds out by trying to begin an account change: a guard in the result means the gate was open.
  // The guard sits in a local and ends with the call, so the probe does not keep the gate itself.
  bool gate_open() const {
    auto gate = rig_->state().tasks->begin_account_change();
    return std::holds_alternative<AccountChangeGuard>(gate);
  }

  std::unique_ptr<ShellRig> rig_;
  MinisignSigner signer_;
  TempDir apps_;
  TempDir marker_dir_;
  update::SelfUpdate* self_ = nullptr;
};

TEST_F(UpdateCommandsTest, ChecksTheManifest) {
  struct Case {
    const char* name;
    std::string version;
    std::string platform;
    std::string want;  // the answer's JSON, or the error text
    bool ok;
  };
  // Semantic versioning ranks 0.1.24-beta.1 below 0.1.24, so it is no update, just as an equal
  // version is none. Either the AppImage key or the plain linux-x86_64 key will do. With neither
  // present the check fails even though 0.1.24 is not newer, so a missing platform is an error
  // whatever the version.
  const Case cases[] = {
      {"newer", "0.1.25", "linux-x86_64-appimage",
       R"({"available":true,"currentVersion":"0.1.24","latestVersion":"0.1.25","notes":null,"pubDate":null})",
       true},
      {"generic platform key", "0.1.25", "linux-x86_64",
       R"({"available":true,"currentVersion":"0.1.24","latestVersion":"0.1.25","notes":null,"pubDate":null})",
       true},
      {"equal", "0.1.24", "linux-x86_64-appimage",
       R"({"available":false,"currentVersion":"0.1.24","latestVersion":null,"notes":null,"pubDate":null})",
       true},
      {"pre-release of the running version", "0.1.24-beta.1", "linux-x86_64-appimage",
       R"({"available":false,"currentVersion":"0.1.24","latestVersion":null,"notes":null,"pubDate":null})",
       true},
      {"another architecture only", "0.1.24", "linux-aarch64",
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
       "in "
       "the response `platforms` object",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This signature does not come from signer_, and the checks still succeed: the signature
    // matters to an install, not to a check.
    publish_release(c.version, "c2ln", c.platform);
    const CommandAnswer answer = rig_->call("check_for_updates", R"({"ignored":1})");
    EXPECT_EQ(answer.ok(), c.ok);
    EXPECT_EQ(answer.text(), c.want);
  }
}

// A refused family still gets a successful check, with available false and the reason in notes,
// while an install fails with that same text.
TEST_F(UpdateCommandsTest, RefusingInstallFamiliesNeverReachTheNetwork) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    update::PackageKind kind;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"flatpak",
       {{"FLATPAK_ID", "com.pelmar.desktop"}},
       update::PackageKind::AppImage,
       update::kFlatpakRefusal},
      {"rpm kind without the layout",
       {{"PELMAR_PACKAGE_KIND", "rpm"}},
       update::PackageKind::AppImage,
       update::kInconsistentRpmRefusal},
      {"deb build", {}, update::PackageKind::Deb, update::kOtherPackageRefusal},
  };
  publish_update(kNewAppImage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_->admin().reset();
    use_env(c.env).install.package_kind = c.kind;
    const Json check = testing::json_of(rig_->call("check_for_updates"));
    EXPECT_EQ(check, Json({{"available", false},
                           {"currentVersion", "0.1.24"},
                           {"latestVersion", nullptr},
                           {"notes", c.refusal},
                           {"pubDate", nullptr}}));
    const CommandAnswer install = rig_->call("install_update");
    EXPECT_FALSE(install.ok());
    EXPECT_EQ(install.text(), c.refusal);
    // The manifest and the download both lie under /desktop/, so a count of zero covers both
    // requests. Publishing goes by POST and is not counted.
    EXPECT_EQ(rig_->admin().requests_matching("GET", "/desktop/*"), 0u);
    EXPECT_TRUE(gate_open());
  }
  EXPECT_EQ(core::testing::read_file(appimage()), kOldAppImage);
}

TEST_F(UpdateCommandsTest, FailedInstallsLeaveTheAppImageAndOpenTheGate) {
  // A second key, for a well-formed signature that the configured public key does not match.
  const MinisignSigner stranger;
  TempDir work;
  std::filesystem::create_directory(work / "content");
  core::testing::put_file(work / "content/a.AppImage", "a", 0755);
  core::testing::put_file(work / "content/b.AppImage", "b", 0755);
  ASSERT_EQ(core::testing::run_program({"tar", "-czf", (work / "two.tar.gz").string(), "-C",
                                        (work / "content").string(), "."}),
            0);
  // publish_update signs this archive as a whole, so its case passes the signature check and fails
  // on the content.
  const std::string two_files = core::testing::read_file(work / "two.tar.gz");

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  // Each case leaves the rest of the release valid, so the expected text points to a single cause.
  const Case cases[] = {
      {"nothing newer",
       [&] {
         publish(kDownloadPath, kNewAppImage);
         publish_release("0.1.24", signer_.sign(kNewAppImage));
       },
       "no update available"},
      {"signature over other bytes",
       [&] {
         publish(kDownloadPath, kNewAppImage);
         publish_release("0.1.25", signer_.sign("other"));
       },
       "The signature verification failed"},
      {"another key",
       [&] {
         publish(kDownloadPath, kNewAppImage);
         publish_release("0.1.25", stranger.sign(kNewAppImage));
       },
       "The signature was created with a different key than the one provided"},
      {"download answers 500",
       [&] {
         publish_update(kNewAppImage);
         // The fault is tied to the download path, so the manifest is still served and the failure
         // falls on the second request.
         rig_->admin().add_fault(Json{{"path", std::string(kDownloadPath)}, {"status", 500}});
       },
       "Download request failed with status: 500 Internal Server Error"},
      {"oversized manifest",
       [&] {
         publish_update(kNewAppImage);
         self_->updater.manifest_cap = 64;
       },
       "Could not fetch a valid release JSON from the remote"},
      {"oversized download",
       [&] {
         publish_update(kNewAppImage);
         // The download is 34 bytes long, well past this cap.
         self_->updater.download_cap = 8;
       },
       "server response body exceeds 8 bytes"},
      {"archive with two files", [&] { publish_update(two_files); },
       "update archive holds more than one file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_->admin().reset();
    use_env({});
    // Must follow use_env(), because two of the setups lower a cap through self_ and would
    // otherwise change the object about to be replaced.
    c.setup();
    const CommandAnswer answer = rig_->call("install_update");
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), c.want);
    EXPECT_EQ(core::testing::read_file(appimage()), kOldAppImage);
    // An exact listing also catches a temporary file left beside the AppImage.
    EXPECT_EQ(core::testing::dir_entries(apps_.path()),
              std::vector<std::string>{"pelmar.AppImage"});
    EXPECT_TRUE(gate_open());
    EXPECT_TRUE(rig_->host().exit_requests().empty());
  }
}

TEST_F(UpdateCommandsTest, AVerifiedUpdateReplacesTheAppImageAndRestarts) {
  for (const bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "tar.gz" : "plain");
    // Puts back the old bytes that the first pass replaced. Mode 0750 differs from the 0755 of
    // SetUp and the 0644 inside the archive, so the mode check below can tell that the replaced
    // file's own mode was kept.
    core::testing::put_file(appimage(), kOldAppImage, 0750);
    std::string download(kNewAppImage);
    if (archived) {
      TempDir work;
      std::filesystem::create_directory(work / "content");
      core::testing::put_file(work / "content/pelmar.AppImage", kNewAppImage, 0644);
      ASSERT_EQ(core::testing::run_program({"tar", "-czf", (work / "u.tar.gz").string(), "-C",
                                            (work / "content").string(), "."}),
                0);
      // Read inside the block, because the temporary folder goes out of scope at its end.
      download = core::testing::read_file(work / "u.tar.gz");
    }
    // The signature covers the bytes as downloaded, which for the archived pass is the tar.gz and
    // not the file inside it.
    publish_update(download);
    bool gate_held_at_restart = true;
    use_env({}).wait_for_restart = [&] { gate_held_at_restart = !gate_open(); };
    // Exit requests pile up over both passes, so the check is on their growth: 0 to 1, then 1 to
    // 2.
    const size_t exits_before = rig_->host().exit_requests().size();

    const CommandAnswer answer = rig_->call("install_update");
    EXPECT_TRUE(answer.ok()) << answer.text();
    // For the archived pass this shows that the file inside was installed and not the archive
    // itself.
    EXPECT_EQ(core::testing::read_file(appimage()), kNewAppImage);
    EXPECT_EQ(core::testing::mode_of(appimage()), 0750u);
    EXPECT_EQ(core::testing::dir_entries(apps_.path()),
              std::vector<std::string>{"pelmar.AppImage"});
    const std::vector<int> exits = rig_->host().exit_requests();
    ASSERT_EQ(exits.size(), exits_before + 1);
    EXPECT_EQ(exits.back(), kRestartExitCode);
    EXPECT_TRUE(gate_held_at_restart);
  }
}

}  // namespace
}  // namespace pelmar::app
