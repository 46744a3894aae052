#include "download/partial_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/download/partial_file_support.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

using testing::put_file;
using testing::sorted;
using testing::TempDir;

TEST(PartialListings, FindsTheFilesPartialsRecordsAndTheirTemporariesByTheirKeysEnd) {
  TempDir dir;
  const std::string uuid = "0f8c2a6e-4b1d-4c3a-9e57-2d6b0a9c1f33";
  for (const std::string& name : std::vector<std::string>{
           ".pelmar-dl-1-p7-0badc0de-ab-cd.part", ".pelmar-ab-cd.part", ".pelmar-other-x-cd.part",
           ".pelmar-dl-1-p7-0badc0de-ef.part", "ab-cd.part", ".pelmar-ab-cd.resume.json",
           ".pelmar-gone-ef.resume.json", "ef.resume.json", ".pelmar-ab-cd.part.tmp",
           ".pelmar-ef.resume.json.tmp", "..pelmar-gone-ef.resume.json." + uuid + ".tmp",
           "..pelmar-ab-cd.part." + uuid + ".tmp", ".ef.resume.json." + uuid + ".tmp"}) {
    put_file(dir / name, "", 0644);
  }
  PartialListings listings;
  const PinnedDir folder = testing::pin_folder(dir.path());
  struct Case {
    const char* key;
    std::vector<std::string> partials;  // sorted
    std::vector<std::string> records;   // sorted
    std::vector<std::string> record_temps;
  };
  const Case cases[] = {
      // Names of other keys that end alike come too; the caller tells them apart.
      {"ab-cd",
       {".pelmar-ab-cd.part", ".pelmar-dl-1-p7-0badc0de-ab-cd.part", ".pelmar-other-x-cd.part"},
       {".pelmar-ab-cd.resume.json"},
       {}},
      {"ef",
       {".pelmar-dl-1-p7-0badc0de-ef.part"},
       {".pelmar-gone-ef.resume.json"},
       {"..pelmar-gone-ef.resume.json." + uuid + ".tmp"}},
      {"gh", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<PartialNamesFound> found = listings.candidates(folder, c.key);
    ASSERT_TRUE(found.ok()) << found.error().debug();
    EXPECT_EQ(sorted(found->partials), c.partials);
    EXPECT_EQ(sorted(found->records), c.records);
    EXPECT_EQ(found->record_temps, c.record_temps);
  }
  // Listed once: a partial that appears later is not seen.
  put_file(dir / ".pelmar-late-gh.part", "", 0644);
  EXPECT_TRUE(listings.candidates(folder, "gh").value().partials.empty());
}

TEST(PartialListings, KeepsTheNamesThisRunCreatesAfterTheListing) {
  TempDir dir;
  put_file(dir / ".pelmar-dl-1-p7-0badc0de-ab.part", "", 0644);
  PartialListings listings;
  const PinnedDir folder = testing::pin_folder(dir.path());
  // Noted before the folder is listed: the listing itself shows it, once.
  put_file(dir / ".pelmar-dl-1-p7-0badc0de-cd.part", "", 0644);
  listings.note_created(folder, ".pelmar-dl-1-p7-0badc0de-cd.part");
  ASSERT_TRUE(listings.candidates(folder, "ab").ok());

  // Made by this run after the listing: the partial and the record it will get.
  put_file(dir / ".pelmar-dl-2-p7-0badc0de-ab.part", "", 0644);
  listings.note_created(folder, ".pelmar-dl-2-p7-0badc0de-ab.part");
  listings.note_created(folder, ".pelmar-dl-1-p7-0badc0de-ab.part");  // listed already
  // Made by someone else after the listing: not seen.
  put_file(dir / ".pelmar-other-ab.part", "", 0644);

  const PartialNamesFound ab = listings.candidates(folder, "ab").value();
  EXPECT_EQ(sorted(ab.partials), (std::vector<std::string>{".pelmar-dl-1-p7-0badc0de-ab.part",
                                                           ".pelmar-dl-2-p7-0badc0de-ab.part"}));
  EXPECT_EQ(sorted(ab.records),
            (std::vector<std::string>{".pelmar-dl-1-p7-0badc0de-ab.resume.json",
                                      ".pelmar-dl-2-p7-0badc0de-ab.resume.json"}));
  EXPECT_EQ(listings.candidates(folder, "cd").value().partials,
            (std::vector<std::string>{".pelmar-dl-1-p7-0badc0de-cd.part"}));

  // Handed over for publication: no later file may take it, nor its record.
  listings.note_published(folder, ".pelmar-dl-2-p7-0badc0de-ab.part");
  const PartialNamesFound after = listings.candidates(folder, "ab").value();
  EXPECT_EQ(after.partials, (std::vector<std::string>{".pelmar-dl-1-p7-0badc0de-ab.part"}));
  EXPECT_EQ(after.records, (std::vector<std::string>{".pelmar-dl-1-p7-0badc0de-ab.resume.json"}));
}

}  // namespace
}  // namespace pelmar::core
