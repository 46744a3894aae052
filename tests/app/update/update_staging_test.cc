#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "update/appimage_swap.h"
#include "update/update_operations.h"

namespace pelmar::update {
namespace {

namespace fs = std::filesystem;
using core::testing::dir_entries;
using core::testing::put_file;
using core::testing::read_file;
using core::testing::TempDir;

// A staging folder's name for the AppImage "pelmar.AppImage", as an update makes it.
std::string staging_name(std::string_view uuid) {
  return ".pelmar.AppImage." + std::string(uuid) + ".update";
}

// What an update killed while downloading leaves: its folder with part of the download,
// and with its lock file unless it was killed before making it.
fs::path abandoned(const TempDir& apps, bool with_lock) {
  const fs::path folder = apps / staging_name(core::new_uuid_v4());
  fs::create_directory(folder);
  put_file(folder / "download", std::string(64 * 1024, 'd'), 0600);
  if (with_lock) put_file(folder / "lock", "", 0600);
  return folder;
}

// Folders that updates killed midway left beside the AppImage go at the next start and
// at the next update; the folder of an update still running (its lock held through an
// open of its own, as in another process) stays, and so does every entry that is not
// exactly a staging folder of this AppImage. Nothing is followed through a link.
TEST(UpdateStagingTest, AbandonedStagingGoesAtStartAndAtUpdateUnlessHeld) {
  struct Way {
    const char* name;
    std::function<void(const fs::path& appimage)> run;
  };
  const Way ways[] = {
      {"start",
       [](const fs::path& appimage) {
         SelfUpdate self;
         self.install =
             InstallFamilyInputs{.package_kind = PackageKind::AppImage,
                                 .env = core::testing::fake_env({{"APPIMAGE", appimage.string()}}),
                                 .marker_path = appimage.parent_path() / "no-marker.json"};
         remove_update_leftovers(self);
       }},
      {"update",
       [](const fs::path& appimage) {
         const core::Result<UpdateStaging> staging = UpdateStaging::create(appimage);
         ASSERT_TRUE(staging) << staging.error().debug();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir apps;
    TempDir outside;
    put_file(apps / "pelmar.AppImage", "old AppImage", 0755);
    put_file(outside / "keep", "kept", 0600);
    // An update still running, in this process or another: its staging stays.
    const core::Result<UpdateStaging> running = UpdateStaging::create(apps / "pelmar.AppImage");
    ASSERT_TRUE(running) << running.error().debug();
    ASSERT_TRUE(running->create_file("download"));
    const std::string held = dir_entries(apps.path()).front();  // "." sorts first
    ASSERT_TRUE(held.ends_with(".update")) << held;

    const fs::path gone_locked = abandoned(apps, /*with_lock=*/true);
    fs::create_symlink(outside / "keep", gone_locked / "link");
    abandoned(apps, /*with_lock=*/false);

    const std::string uuid = core::new_uuid_v4();
    std::string upper = uuid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> others = {
        ".other.AppImage." + uuid + ".update",  // another AppImage's
        staging_name(upper),
        staging_name("not-a-uuid"),
        staging_name(uuid) + ".old",
        "pelmar.AppImage." + uuid + ".update",
    };
    for (const std::string& name : others) {
      fs::create_directory(apps / name);
      put_file(apps / name / "download", "d", 0600);
    }
    const std::string as_file = staging_name(core::new_uuid_v4());
    put_file(apps / as_file, "a file", 0600);
    const std::string as_link = staging_name(core::new_uuid_v4());
    fs::create_directory_symlink(outside.path(), apps / as_link);

    way.run(apps / "pelmar.AppImage");

    std::vector<std::string> want = others;
    want.insert(want.end(), {"pelmar.AppImage", held, as_file, as_link});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dir_entries(apps.path()), want);
    EXPECT_EQ(dir_entries(apps / held), (std::vector<std::string>{"download", "lock"}));
    EXPECT_EQ(dir_entries(outside.path()), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(outside / "keep"), "kept");
    EXPECT_EQ(read_file(apps / "pelmar.AppImage"), "old AppImage");
  }
}

}  // namespace
}  // namespace pelmar::update
