/*
 * Covers the decision whether an install may update itself, and the strict reading of the marker
 * file that the rpm part of the decision rests on. The tests build the inputs by hand from a fake
 * environment, a package kind and a marker in a temporary folder, so the machine's own setup plays
 * no part. An empty result means there is no refusal; otherwise the result is the refusal text.
 * The table fixes which signal wins, and the other tests fix what counts as a valid marker and
 * that it is read again on a later call.
 */
#include "update/install_family.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "rpm_marker_support.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace pelmar::update {
namespace {

using core::testing::TempDir;

// A private stand-in for /etc/pelmar holding the marker.
class MarkerDir {
 public:
  // Makes the folder but no marker, so a case that skips write() sees a missing file.
  MarkerDir() { std::filesystem::create_directory(dir()); }
  std::filesystem::path dir() const { return root_ / "pelmar"; }
  std::filesystem::path marker() const { return dir() / "install-family.json"; }
  void write(std::string_view text) const { core::testing::put_file(marker(), text, 0644); }
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
};

TEST(InstallFamilyTest, DecisionTable) {
  const std::string rpm_path(kRpmAppImagePath);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool marker;
    PackageKind kind;
    std::optional<std::string_view> want;
  };
  // FLATPAK_ID wins by being set, even when empty. Next come the rpm signs: a kind of exactly rpm,
  // or an APPIMAGE exactly equal to the rpm path. Either one leads to a refusal, the managed one
  // when path and marker both hold and the inconsistent one otherwise. The package kind decides
  // last, so an Unknown build on the rpm path is refused as rpm and not as another package.
  const Case cases[] = {
      {"appimage, nothing set", {}, false, PackageKind::AppImage, std::nullopt},
      {"flatpak, empty id", {{"FLATPAK_ID", ""}}, false, PackageKind::AppImage, kFlatpakRefusal},
      {"flatpak beats a valid rpm layout",
       {{"FLATPAK_ID", "x"}, {"APPIMAGE", rpm_path}},
       true,
       PackageKind::AppImage,
       kFlatpakRefusal},
      {"kind RPM in capitals",
       {{"PELMAR_PACKAGE_KIND", "RPM"}},
       false,
       PackageKind::AppImage,
       std::nullopt},
      {"kind with a blank",
       {{"PELMAR_PACKAGE_KIND", " rpm"}},
       false,
       PackageKind::AppImage,
       std::nullopt},
      {"kind rpm without the path",
       {{"PELMAR_PACKAGE_KIND", "rpm"}},
       true,
       PackageKind::AppImage,
       kInconsistentRpmRefusal},
      {"kind rpm with the path",
       {{"PELMAR_PACKAGE_KIND", "rpm"}, {"APPIMAGE", rpm_path}},
       true,
       PackageKind::AppImage,
       kRpmManagedRefusal},
      {"path, valid marker",
       {{"APPIMAGE", rpm_path}},
       true,
       PackageKind::AppImage,
       kRpmManagedRefusal},
      {"path, missing marker",
       {{"APPIMAGE", rpm_path}},
       false,
       PackageKind::AppImage,
       kInconsistentRpmRefusal},
      {"path with a trailing slash",
       {{"APPIMAGE", rpm_path + "/"}},
       false,
       PackageKind::AppImage,
       std::nullopt},
      {"path not UTF-8",
       {{"APPIMAGE", "/opt/pelmar/\xff"}},
       false,
       PackageKind::AppImage,
       std::nullopt},
      {"other AppImage path",
       {{"APPIMAGE", "/home/u/pelmar.AppImage"}},
       false,
       PackageKind::AppImage,
       std::nullopt},
      {"deb build", {}, false, PackageKind::Deb, kOtherPackageRefusal},
      {"rpm build", {}, false, PackageKind::Rpm, kOtherPackageRefusal},
      {"msi build", {}, false, PackageKind::Msi, kOtherPackageRefusal},
      {"nsis build", {}, false, PackageKind::Nsis, kOtherPackageRefusal},
      {"plain build", {}, false, PackageKind::Unknown, kOtherPackageRefusal},
      {"plain build, rpm path",
       {{"APPIMAGE", rpm_path}},
       true,
       PackageKind::Unknown,
       kRpmManagedRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a marker written by an earlier one cannot carry over.
    MarkerDir dir;
    if (c.marker) dir.write(testing::kValidRpmMarker);
    const InstallFamilyInputs inputs{
        .package_kind = c.kind, .env = core::testing::fake_env(c.env), .marker_path = dir.marker()};
    EXPECT_EQ(install_family_update_refusal(inputs), c.want);
  }
}

TEST(InstallFamilyTest, MarkerContent) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The four text fields without schemaVersion, so a case can set its own version or add an extra
  // or repeated key around them.
  const std::string fields =
      R"("product":"pelmar","installFamily":"rpm","packageName":"pelmar","appImagePath":"/opt/pelmar/pelmar.AppImage")";
  const Case cases[] = {
      {"object", std::string(testing::kValidRpmMarker), true},
      {"keys in another order, white space",
       " \t\r\n{" + fields + R"(, "schemaVersion" : 1}  )" + "\n", true},
      {"array form",
       R"([1, "pelmar", "rpm", "pelmar", "/opt/pelmar/pelmar.AppImage"])" + std::string("\n"),
       true},
      {"array of four", R"([1, "pelmar", "rpm", "pelmar"])", false},
      {"array of six", R"([1, "pelmar", "rpm", "pelmar", "/opt/pelmar/pelmar.AppImage", 0])",
       false},
      {"a sixth key", R"({"schemaVersion":1,"extra":0,)" + fields + "}", false},
      {"a repeated key", R"({"schemaVersion":1,"schemaVersion":1,)" + fields + "}", false},
      {"a missing key", R"({"schemaVersion":1,"product":"pelmar"})", false},
      {"version 1.0", R"({"schemaVersion":1.0,)" + fields + "}", false},
      {"version as text", R"({"schemaVersion":"1",)" + fields + "}", false},
      {"version 2", R"({"schemaVersion":2,)" + fields + "}", false},
      {"version 256", R"({"schemaVersion":256,)" + fields + "}", false},
      {"version -1", R"({"schemaVersion":-1,)" + fields + "}", false},
      {"null text",
       R"({"schemaVersion":1,"product":null,"installFamily":"rpm","packageName":"pelmar","appImagePath":"/opt/pelmar/pelmar.AppImage"})",
       false},
      {"product in capitals",
       R"({"schemaVersion":1,"product":"Pelmar","installFamily":"rpm","packageName":"pelmar","appImagePath":"/opt/pelmar/pelmar.AppImage"})",
       false},
      {"escaped text decodes equal",
       R"({"schemaVersion":1,"product":"pel\u006dar","installFamily":"rpm","packageName":"pelmar","appImagePath":"\/opt\/pelmar\/pelmar.AppImage"})",
       true},
      {"a second value", std::string(testing::kValidRpmMarker) + " {}", false},
      {"trailing text", std::string(testing::kValidRpmMarker) + "x", false},
      {"empty", "", false},
      {"blank", " \n", false},
      {"not UTF-8", std::string(testing::kValidRpmMarker) + " \xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerDir dir;
    dir.write(c.text);
    EXPECT_EQ(rpm_marker_valid(dir.marker()), c.valid);
  }
}

TEST(InstallFamilyTest, LinksInPlaceOfTheMarkerOrItsFolderAreRefused) {
  MarkerDir real;
  real.write(testing::kValidRpmMarker);
  // Shows first that the target is valid, so the refusals below come from the links and not from
  // the content.
  EXPECT_TRUE(rpm_marker_valid(real.marker()));

  MarkerDir linked_file;
  std::filesystem::create_symlink(real.marker(), linked_file.marker());
  EXPECT_FALSE(rpm_marker_valid(linked_file.marker()));

  TempDir other;
  const std::filesystem::path linked_dir = other / "pelmar";
  // Here the marker itself is a regular file; the link sits one level up, in place of its folder.
  std::filesystem::create_directory_symlink(real.dir(), linked_dir);
  EXPECT_FALSE(rpm_marker_valid(linked_dir / "install-family.json"));

  MarkerDir folder_in_place;
  // The name exists but is no regular file, which must give false like a missing marker does.
  std::filesystem::create_directory(folder_in_place.marker());
  EXPECT_FALSE(rpm_marker_valid(folder_in_place.marker()));
}

// Both calls get the same inputs object. Removing the marker between them turns the managed
// refusal into the inconsistent one, a change that a remembered first reading would miss.
TEST(InstallFamilyTest, TheMarkerIsReadAfreshOnEveryCall) {
  MarkerDir dir;
  dir.write(testing::kValidRpmMarker);
  const InstallFamilyInputs inputs{
      .package_kind = PackageKind::AppImage,
      .env = core::testing::fake_env({{"APPIMAGE", std::string(kRpmAppImagePath)}}),
      .marker_path = dir.marker()};
  EXPECT_EQ(install_family_update_refusal(inputs), kRpmManagedRefusal);
  std::filesystem::remove(dir.marker());
  EXPECT_EQ(install_family_update_refusal(inputs), kInconsistentRpmRefusal);
}

}  // namespace
}  // namespace pelmar::update
