#include "live/incoming_receiver.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/uuid.h"
#include "core/live/case_folding_support.h"
#include "core/live/live_engine_support.h"
#include "live/mirror_state.h"
#include "live/package_folders.h"
#include "support/pattern_bytes.h"
#include "support/pinned_folder.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;

using IncomingReceiverTest = LiveEngineTest;

TEST_F(IncomingReceiverTest, MirrorsEachPackageIntoAFolderOfItsOwnAndSkipsClosedOnes) {
  const std::map<std::string, std::string> one = {{"a.txt", "alpha"},
                                                  {"sub/b.bin", pattern_bytes(70000, 1)}};
  const std::map<std::string, std::string> two = {{"c.txt", "gamma"}};
  const std::string first = send_package("Photos", one);
  const std::string second = send_package("Photos", two);
  fs::create_directories(dest_ / "Photos_1");  // taken by the user: the next name is used

  const Status ended = receive(all_packages(), /*cancel_when_waiting=*/true);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(tree_of(dest_ / "Photos"), one);
  EXPECT_EQ(tree_of(dest_ / "Photos_2"), two);

  const Result<MirrorState> state = parse_mirror_state(read_file(checkpoint_path()));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->destination, fs::canonical(dest_.path()).string());
  EXPECT_EQ(state->packages.at(first).folder, "Photos");
  EXPECT_EQ(state->packages.at(second).folder, "Photos_2");
  for (const auto& [id, receipt] : state->packages) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(receipt.closed);
    EXPECT_FALSE(receipt.active);
  }
  EXPECT_EQ(state->packages.at(first).received.size(), 2u);
  // No ledger is left once the checkpoint has the files.
  EXPECT_EQ(dir_entries(dest_ / "Photos"), (std::vector<std::string>{"a.txt", "sub"}));

  // A second session requests nothing of closed packages and fetches nothing again.
  admin().reset();
  ASSERT_FALSE(receive(all_packages(), true));
  EXPECT_EQ(admin().requests_matching("GET", "/api/desktop/v1/transfers/*"), 0u);
  EXPECT_EQ(admin().requests_matching("GET", "/storage/*"), 0u);
}

// A receipt may name a folder that was never made (a kill between the checkpoint write
// and the making of the folders it names). New packages listed before the receipt's own,
// of the same title or of one that differs from it only in letter case, must take other
// names, and names that differ from each other by more than case: a destination that
// folds case (exFAT, vfat) holds only one folder for names that differ only so. Each
// package ends in a folder of its own holding only its own files.
TEST_F(IncomingReceiverTest, ANewPackageNeverTakesTheNameOfAReceiptWhoseFolderIsMissing) {
  const std::map<std::string, std::string> folded_files = {{"d.txt", "delta"}, {"x.txt", "d"}};
  const std::map<std::string, std::string> first_files = {{"c.txt", "gamma"}, {"x.txt", "c"}};
  const std::map<std::string, std::string> later_files = {{"a.txt", "alpha"}, {"x.txt", "a"}};
  const std::string folded = send_package("docs", folded_files);  // listed first
  const std::string first = send_package("Docs", first_files);
  const std::string later = send_package("Docs", later_files);
  ASSERT_TRUE(receive(one_package(later)));
  // What the kill leaves: the later package's receipt written, nothing received, its
  // folder not made.
  const fs::path checkpoint = checkpoint_path();
  MirrorState left = *parse_mirror_state(read_file(checkpoint));
  left.packages.at(later) = PackageReceipt{.folder = "Docs"};
  ASSERT_TRUE(persist_mirror_state(checkpoint, left));
  fs::remove_all(dest_ / "Docs");

  ASSERT_FALSE(receive(all_packages(), /*cancel_when_waiting=*/true));
  const MirrorState state = *parse_mirror_state(read_file(checkpoint));
  EXPECT_EQ(state.packages.at(folded).folder, "docs_1");
  EXPECT_EQ(state.packages.at(first).folder, "Docs_2");  // Docs_1 folds like docs_1
  EXPECT_EQ(state.packages.at(later).folder, "Docs");
  EXPECT_EQ(tree_of(dest_ / "docs_1"), folded_files);
  EXPECT_EQ(tree_of(dest_ / "Docs_2"), first_files);
  EXPECT_EQ(tree_of(dest_ / "Docs"), later_files);
}

// A checkpoint written before names were folded may hold Docs and docs for two packages.
// On a disk that folds case both names find the one folder made: the package whose own
// folder is missing must not take the other's for it. It is received anew into a folder
// of its own, and the other's folder keeps only its own files.
TEST_F(IncomingReceiverTest, OnADiskThatFoldsCaseAPackageNeverTakesAnothersFolderForItsOwn) {
  const std::map<std::string, std::string> made_files = {{"a.txt", "alpha"}, {"x.txt", "a"}};
  const std::map<std::string, std::string> missing_files = {{"b.txt", "beta"}, {"x.txt", "b"}};
  const std::string made = send_package("docs", made_files);
  const std::string missing = send_package("Docs", missing_files);
  ASSERT_TRUE(receive(one_package(made)));
  const fs::path checkpoint = checkpoint_path();
  MirrorState old = *parse_mirror_state(read_file(checkpoint));
  old.packages[missing] = PackageReceipt{.folder = "Docs"};
  ASSERT_TRUE(persist_mirror_state(checkpoint, old));

  const ScopedCaseFoldingLookups folding(dest_.path());
  const Status received = receive(one_package(missing));
  ASSERT_TRUE(received) << received.error().debug();
  const MirrorState state = *parse_mirror_state(read_file(checkpoint));
  EXPECT_EQ(state.packages.at(missing).folder, "Docs_1");
  EXPECT_EQ(tree_of(dest_ / "Docs_1"), missing_files);
  EXPECT_EQ(tree_of(dest_ / "docs"), made_files);
}

TEST_F(IncomingReceiverTest, SinglePackageEndsOnceReceivedAndClosed) {
  const std::string id = send_package("Report", {{"r.txt", "report"}});
  ASSERT_TRUE(receive(one_package(id)));
  EXPECT_EQ(tree_of(dest_ / "Report"), (std::map<std::string, std::string>{{"r.txt", "report"}}));
  // Recorded closed: the next run ends after its first pass without asking for it. It
  // takes back the temporary a kill left in a write of its checkpoint, and only that.
  const fs::path checkpoint = checkpoint_path();
  const fs::path killed_write = atomic_temp_path(checkpoint, new_uuid_v4());
  const fs::path other_write =
      atomic_temp_path(checkpoint.parent_path() / "other.json", new_uuid_v4());
  put_file(killed_write, "{", 0600);
  put_file(other_write, "{", 0600);
  admin().reset();
  ASSERT_TRUE(receive(one_package(id)));
  EXPECT_EQ(admin().requests_matching("GET", "/api/desktop/v1/transfers/*"), 0u);
  EXPECT_FALSE(fs::exists(killed_write));
  EXPECT_TRUE(fs::exists(other_write));

  const Status unknown = receive(one_package("no_such_package"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status(), 404);
}

TEST_F(IncomingReceiverTest, AForgottenDownloadIsReplacedWithItsLedgerCarriedOver) {
  const std::map<std::string, std::string> files = {{"x.txt", "xx"}, {"y.txt", "yy"}};
  const std::string id = send_package("Two", files);
  // The storage refuses one of the two files: the batch ends with one file published.
  admin().add_fault({{"method", "GET"}, {"path", "/storage/*"}, {"skip", 1}, {"status", 404}});
  const Status interrupted = receive(one_package(id));
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().code(), "DOWNLOAD_HTTP_404");
  const fs::path checkpoint = checkpoint_path();
  const std::optional<ActiveDownload> active =
      parse_mirror_state(read_file(checkpoint))->packages.at(id).active;
  ASSERT_TRUE(active);
  EXPECT_EQ(tree_of(dest_ / "Two").size(), 1u);

  // The service forgets that download; the next session makes a new one for the same
  // files and fetches only the missing one.
  admin().post("/__dev/downloads/expire", {{"downloadId", active->download_id}});
  admin().reset();
  ASSERT_TRUE(receive(one_package(id)));
  EXPECT_EQ(admin().requests_matching("POST", "/api/desktop/v1/transfers/*/live"), 1u);
  EXPECT_EQ(admin().requests_matching("GET", "/storage/*"), 1u);
  EXPECT_EQ(tree_of(dest_ / "Two"), files);
  EXPECT_EQ(dir_entries(dest_ / "Two"), (std::vector<std::string>{"x.txt", "y.txt"}));
  const PackageReceipt receipt = parse_mirror_state(read_file(checkpoint))->packages.at(id);
  EXPECT_TRUE(receipt.closed);
  EXPECT_EQ(receipt.received.size(), 2u);
}

// A package folder swapped for a link while its file is fetched: the batch goes on in
// the folder it opened, and nothing (file, partial, resume record, ledger) appears
// behind the link.
TEST_F(IncomingReceiverTest, APackageFolderSwappedForALinkMidBatchLeadsNowhereOutside) {
  const std::string id = send_package("Swap", {{"s.txt", "swapped"}});
  TempDir outside;
  // The object GET waits until released: the folder, partial and resume record exist.
  admin().add_fault({{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 600000}});
  std::optional<Status> ended;
  std::jthread receiver([&] { ended = receive(one_package(id)); });
  // However the test leaves (a failed assertion, a throwing swap), the GET is let go
  // before the receiver is joined, so the join cannot hang.
  struct ReleaseOnExit {
    const DevServiceAdmin& admin;
    ~ReleaseOnExit() { admin.post("/__dev/faults/release", Json::object()); }
  } const release_on_exit{admin()};
  ASSERT_TRUE(
      testing::wait_until([&] { return admin().requests_matching("GET", "/storage/*") > 0; },
                          std::chrono::seconds(120), "the object GET to be held"));
  swap_for_link(dest_ / "Swap", dest_ / "Moved", outside.path());
  admin().post("/__dev/faults/release", Json::object());
  receiver.join();

  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error().debug();
  EXPECT_EQ(dir_entries(outside.path()), std::vector<std::string>{});
  EXPECT_EQ(read_file(dest_ / "Moved" / "s.txt"), "swapped");
  EXPECT_EQ(dir_entries(dest_ / "Moved"), std::vector<std::string>{"s.txt"});
}

TEST_F(IncomingReceiverTest, RefusesUnsafeOrBusyDestinationsAndForeignCheckpoints) {
  {
    const Result<LockFile> held = lock_incoming_destination(pin_folder(dest_.path()));
    ASSERT_TRUE(held);
    const Status busy = receive(all_packages());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "This directory already has an active incoming download.");
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_lock;
  };
  const Case unsafe[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : unsafe) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    c.make_lock(dest / kIncomingLockName);
    const Result<LockFile> locked = lock_incoming_destination(pin_folder(dest.path()));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "Unsafe incoming download lock file.");
  }

  put_file(dest_ / "file", "x", 0644);
  const Status not_dir = receive(MirrorJob{(dest_ / "file").string(), std::nullopt});
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(), "Choose an existing download directory.");

  // A checkpoint written by a first pass, then damaged or edited.
  ASSERT_TRUE(receive(all_packages(), true).error().is(CoreError::Kind::Cancelled));
  send_package("Any", {{"f", "f"}});
  ASSERT_TRUE(receive(all_packages(), true).error().is(CoreError::Kind::Cancelled));
  const fs::path checkpoint = checkpoint_path();
  const std::string good = read_file(checkpoint);
  struct Edit {
    const char* name;
    std::string text;
    std::string want;
  };
  MirrorState foreign = *parse_mirror_state(good);
  foreign.user_id = "someone_else";
  const Edit edits[] = {
      {"damaged", "{not json", "The saved incoming checkpoint is damaged."},
      {"other user", write_mirror_state(foreign),
       "Incoming checkpoint belongs to another account or folder."},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    put_file(checkpoint, e.text, 0600);
    const Status refused = receive(all_packages());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), e.want);
    EXPECT_EQ(read_file(checkpoint), e.text);  // never overwritten
  }

  // Anything but a regular file of a sane size is refused the same way, and at once:
  // the open waits for no writer and the read ends.
  TempDir elsewhere;
  put_file(elsewhere / "copy.json", good, 0600);
  struct Kind {
    const char* name;
    std::function<void()> make;
  };
  const Kind kinds[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0); }},
      {"link to a good copy", [&] { fs::create_symlink(elsewhere / "copy.json", checkpoint); }},
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", checkpoint); }},
      {"folder", [&] { fs::create_directory(checkpoint); }},
      {"good but longer than 64 MiB",
       [&] { put_file(checkpoint, good + std::string(64 << 20, ' '), 0600); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    fs::remove_all(checkpoint);
    k.make();
    const Status refused = receive(all_packages(), /*cancel_when_waiting=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The saved incoming checkpoint is damaged.");
  }
  EXPECT_EQ(read_file(elsewhere / "copy.json"), good);
}

// The lock goes into the folder the receiver pinned, even when its path has come to
// lead elsewhere in between: the folder that receives is the one that is locked.
TEST_F(IncomingReceiverTest, LocksThePinnedFolderNotWhereItsPathLeadsNow) {
  TempDir outside;
  const PinnedDir pinned = pinned_then_swapped(dest_.path(), "chosen", outside.path());
  const Result<LockFile> lock = lock_incoming_destination(pinned);
  ASSERT_TRUE(lock) << lock.error().debug();
  EXPECT_EQ(dir_entries(outside.path()), std::vector<std::string>{});
  EXPECT_TRUE(is_regular_file_entry(dest_ / "moved" / kIncomingLockName));
  const Result<LockFile> second = lock_incoming_destination(pin_folder(dest_ / "moved"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "This directory already has an active incoming download.");
}

TEST(PackageFolderCandidateTest, NumberedNamesAreShortenedOnlyWhenTheyWouldNotFit) {
  const std::string n157(157, 'n');
  const std::string n160(160, 'n');
  struct Case {
    const char* name;
    std::string folder_name;
    unsigned index;
    std::string want;
  };
  const Case cases[] = {
      {"the name itself", "Photos", 0, "Photos"},
      {"numbered", "Photos", 12, "Photos_12"},
      {"160 characters, itself", n160, 0, n160},
      {"157 characters, _1 fits", n157, 1, n157 + "_1"},
      {"157 characters, _99 fits exactly", n157, 99, n157 + "_99"},
      {"157 characters, _100 does not fit", n157, 100, std::string(156, 'n') + "_100"},
      {"160 characters, _1", n160, 1, std::string(158, 'n') + "_1"},
      {"160 characters, _9999", n160, 9999, std::string(155, 'n') + "_9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(package_folder_candidate(c.folder_name, c.index), c.want);
  }
}

// A folder holds files of anyone's naming, hidden ones too, at the names an older probe
// used among them: a mirror started there leaves each of them with its bytes.
TEST_F(IncomingReceiverTest, AMirrorLeavesEveryFileItFindsInItsFolderAsItWas) {
  const std::string id = send_package("Docs", {{"a.txt", "alpha"}});
  const std::map<std::string, std::string> found = {{".pelmar-rename-probe", "sent"},
                                                    {".pelmar-rename-probe.moved", "kept"},
                                                    {".notes", "mine too"}};
  for (const auto& [name, bytes] : found) put_file(dest_ / name, bytes, 0600);
  ASSERT_TRUE(receive(one_package(id)));
  for (const auto& [name, bytes] : found) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dest_ / name), bytes);
  }
}

// A destination whose file system refuses a no-replace rename (a FUSE mount of exFAT,
// NTFS or an SSH folder) could publish nothing: the mirror ends before it asks for any
// package, and leaves the folder as it was, without even its lock file.
TEST_F(IncomingReceiverTest, AFolderThatRefusesNoReplaceRenamesIsRefusedBeforeAnyPackage) {
  const std::string id = send_package("Docs", {{"a.txt", "alpha"}});
  put_file(dest_ / "keep.txt", "mine", 0644);
  admin().reset();
  const Status refused =
      receive(one_package(id), /*cancel_when_waiting=*/false, make_cancel_flag(),
              [](const PinnedDir&, std::string_view, std::string_view) -> Result<RenameOutcome> {
                return error_from_io(EINVAL);
              });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::other(std::string(kUnsafeDestinationText)));
  EXPECT_EQ(admin().requests_matching("GET", "/api/desktop/v1/transfers/*"), 0u);
  EXPECT_EQ(admin().requests_matching("GET", "/storage/*"), 0u);
  EXPECT_EQ(dir_entries(dest_.path()), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace pelmar::core::testing
