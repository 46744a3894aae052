/*
 * Tests the release probe, which reports how updating behaves on an RPM layout, and the flag that
 * goes with it. run_release_probe needs the setup to resolve to RPM; if it does, the probe returns
 * a JSON report and leaves release_probe_active set, otherwise it returns an error and the flag
 * stays clear. While the flag is set, checking and installing are both refused.
 */
#include "update/release_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "rpm_marker_support.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace pelmar::update {
namespace {

using core::testing::TempDir;

// The caller's folder must outlive the returned object, because marker_path points into it.
// Without the marker the path is still set but names no file. The package kind is AppImage
// throughout, so RPM has to be recognised from the variables and the marker.
SelfUpdate probe_setup(const TempDir& root, std::map<std::string, std::string> vars, bool marker) {
  std::filesystem::create_directory(root / "pelmar");
  if (marker)
    core::testing::put_file(root / "pelmar/install-family.json", testing::kValidRpmMarker, 0644);
  SelfUpdate self;
  self.install = InstallFamilyInputs{
      .package_kind = PackageKind::AppImage,
      .env = core::testing::fake_env(std::move(vars)),
      .marker_path = root / "pelmar/install-family.json",
  };
  // A request would fail loudly: nothing listens on port 9 of this computer.
  self.updater.endpoint = "http://127.0.0.1:9/desktop/updater.json";
  self.updater.public_key = "unused";
  return self;
}

TEST(ReleaseProbeTest, ReportsTheRpmRefusalOnAnRpmLayout) {
  TempDir root;
  const SelfUpdate self = probe_setup(
      root, {{"PELMAR_PACKAGE_KIND", "rpm"}, {"APPIMAGE", std::string(kRpmAppImagePath)}}, true);
  auto report = run_release_probe(self);
  ASSERT_TRUE(report) << report.error().text();
  // The whole text is compared, so key order, spacing and the explicit nulls are part of what is
  // checked.
  EXPECT_EQ(
      *report,
      R"({"schemaVersion":1,"probe":"rpm-updater-authority","networkAccess":"forbidden",)"
      R"("checkForUpdates":{"available":false,"currentVersion":"0.1.24","latestVersion":null,)"
      R"("notes":"Use your RPM package manager to update pelmar.","pubDate":null},)"
      R"("installUpdateError":"Use your RPM package manager to update pelmar."})");
  // The flag sits behind a pointer, so the probe can raise it although `self` is const.
  EXPECT_TRUE(self.release_probe_active->load());
}

TEST(ReleaseProbeTest, FailsThePreflightWithoutExactRpmAuthority) {
  const std::string rpm_path(kRpmAppImagePath);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool marker;
  };
  // The last two rows each take one thing away from the passing setup above: the marker, then the
  // AppImage path. The flatpak row has both but also sets FLATPAK_ID.
  const Case cases[] = {
      {"plain AppImage", {}, false},
      {"flatpak on a valid rpm layout", {{"FLATPAK_ID", "x"}, {"APPIMAGE", rpm_path}}, true},
      {"kind rpm, marker missing", {{"PELMAR_PACKAGE_KIND", "rpm"}, {"APPIMAGE", rpm_path}}, false},
      {"kind rpm without the path", {{"PELMAR_PACKAGE_KIND", "rpm"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps the marker of one row from being found by the next, which
    // may need it missing.
    TempDir root;
    const SelfUpdate self = probe_setup(root, c.env, c.marker);
    auto report = run_release_probe(self);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(),
              "RPM updater-authority release probe preflight did not resolve exact RPM authority");
    EXPECT_FALSE(self.release_probe_active->load());
  }
}

TEST(ReleaseProbeTest, TheFlagStopsBothOperationsBeforeTheNetwork) {
  TempDir root;
  SelfUpdate self = probe_setup(root, {}, false);
  // Set by hand on a setup without RPM variables or marker, so the refusal can come only from the
  // flag.
  self.release_probe_active->store(true);
  auto check = check_for_updates(self);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), kProbeRefusal);
  bool gate_taken = false;
  const core::Status install =
      install_update(self, InstallHooks{.take_gate =
                                            [&] {
                                              // Records that the install got as far as its gate;
                                              // the refusal has to come earlier.
                                              gate_taken = true;
                                              return GateHold(std::string("x"));
                                            },
                                        .restart = [] {}});
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().text(), kProbeRefusal);
  EXPECT_FALSE(gate_taken);
}

}  // namespace
}  // namespace pelmar::update
