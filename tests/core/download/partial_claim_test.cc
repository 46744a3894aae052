#include "download/partial_claim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/download/partial_file_support.h"
#include "download/partial_names.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // the partials' fixtures

constexpr std::string_view kPartial = ".pelmar-a-f1.part";

// A record is written only by the holder of its partial's lock, so a killed write's
// temporary may go with the record once the partial is gone; while the partial is there,
// held or not, a write of it may be under way and both stay.
TEST(RemoveOrphanResumeRecord, TakesTheTemporariesOnlyOnceThePartialIsGone) {
  struct Case {
    const char* name;
    bool partial_there;
    bool held_elsewhere;
  };
  const Case cases[] = {
      {"partial gone", false, false},
      {"partial held by another holder", true, true},
      {"partial there, not held", true, false},
  };
  const std::string record = download_resume_name(kPartial);
  const std::string temp = "." + record + ".0f8c2a6e-4b1d-4c3a-9e57-2d6b0a9c1f33.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.partial_there) put_partial(dir / kPartial, std::nullopt);
    put_file(dir / record, record_bytes(kCompatible), 0600);
    put_file(dir / temp, record_bytes(kCompatible), 0600);
    std::optional<UniqueFd> held;
    if (c.held_elsewhere) held = lock_elsewhere(dir / kPartial);
    const auto before = snapshot(dir.path());

    remove_orphan_resume_record(pin_folder(dir.path()), kPartial, record, {temp});

    auto want = before;
    if (!c.partial_there) {
      want.erase(record);
      want.erase(temp);
    }
    EXPECT_EQ(snapshot(dir.path()), want);
  }
}

// A holder that lets go of a partial and removes it, or someone who moves or replaces
// it, between another claimant's open and lock leaves that claimant a lock on a file
// the name no longer leads to: it must not take it for the partial.
TEST(ClaimPartial, ALockOnAFileTheNameNoLongerLeadsToIsNoClaim) {
  using Claim =
      std::function<Result<std::optional<PartialClaim>>(const PinnedDir&, const BeforeLock&)>;
  struct Way {
    const char* name;
    bool existing;
    Claim claim;
  };
  const Way ways[] = {
      {"an existing partial", true,
       [](const PinnedDir& folder, const BeforeLock& before_lock) {
         return claim_and_lock(folder, kPartial, false, before_lock);
       }},
      {"created if missing", false,
       [](const PinnedDir& folder, const BeforeLock& before_lock) {
         return claim_and_lock(folder, kPartial, true, before_lock);
       }},
      {"created anew", false,
       [](const PinnedDir& folder, const BeforeLock& before_lock) {
         return claim_new_partial(folder, kPartial, before_lock);
       }},
  };
  struct Change {
    const char* name;
    std::function<void(const fs::path& dir)> make;
  };
  const Change changes[] = {
      {"moved", [](const fs::path& dir) { fs::rename(dir / kPartial, dir / "moved"); }},
      {"removed", [](const fs::path& dir) { fs::remove(dir / kPartial); }},
      {"replaced",
       [](const fs::path& dir) {
         put_file(dir / "new", "", 0644);
         fs::rename(dir / "new", dir / kPartial);
       }},
  };
  for (const Way& way : ways) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(way.name) + ", " + change.name);
      TempDir dir;
      if (way.existing) put_partial(dir / kPartial, std::nullopt);
      const PinnedDir folder = pin_folder(dir.path());

      const Result<std::optional<PartialClaim>> claim =
          way.claim(folder, [&] { change.make(dir.path()); });

      ASSERT_TRUE(claim.ok()) << claim.error().debug();
      EXPECT_FALSE(claim->has_value());
      // Nothing is left claimed or locked: the name can be claimed again.
      const Result<std::optional<PartialClaim>> again = claim_and_lock(folder, kPartial, true);
      ASSERT_TRUE(again.ok()) << again.error().debug();
      EXPECT_TRUE(again->has_value());
    }
  }
}

}  // namespace
}  // namespace pelmar::core
