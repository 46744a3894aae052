// The download ledger, which sits in the user's folder where anything may rewrite it:
// what reads writes back to the same ledger, and the ledger kept up to date through a
// run (entries forgotten and recorded again) writes byte for byte what the whole
// record writes. The files go to a private folder under /dev/shm when there is one.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pinned_dir.h"
#include "download/download_ledger.h"
#include "fuzz_check.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "pelmar-ledger-fuzz-XXXXXX").string();
    PELMAR_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    const fs::path made = pattern;
    std::atexit([] { std::error_code ignored; fs::remove_all(scratch(), ignored); });
    return made;
  }();
  return dir;
}

// A pinned private folder below the scratch one, made once.
const core::PinnedDir& folder(const char* name) {
  fs::create_directory(scratch() / name);
  core::Result<core::PinnedDir> pinned = core::PinnedDir::open(scratch() / name, false);
  PELMAR_FUZZ_CHECK(pinned.ok());
  static std::vector<std::unique_ptr<core::PinnedDir>> held;
  held.push_back(std::make_unique<core::PinnedDir>(std::move(pinned).value()));
  return *held.back();
}

void check_same_file(const core::LiveDownloadLedger& live) {
  static const core::PinnedDir& whole = folder("whole");
  static const core::PinnedDir& kept = folder("live");
  const std::string& id = live.record().download_id;
  PELMAR_FUZZ_CHECK(core::persist_download_ledger(whole, live.record()).ok());
  PELMAR_FUZZ_CHECK(live.persist(kept).ok());
  const std::string name = core::download_ledger_name(id);
  const core::Result<std::optional<std::string>> whole_text = whole.read_regular(name);
  const core::Result<std::optional<std::string>> kept_text = kept.read_regular(name);
  PELMAR_FUZZ_CHECK(whole_text.ok() && kept_text.ok() && whole_text->has_value() &&
                    *whole_text == *kept_text);
  PELMAR_FUZZ_CHECK(core::load_download_ledger(kept, id) == live.record() ||
                    live.record().version != core::kDownloadLedgerVersion);
  // Names differ with the id: leave no file behind for the next input.
  PELMAR_FUZZ_CHECK(whole.remove(name).ok() && kept.remove(name).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<core::DownloadTransferResume> ledger =
      fuzz::check_record_round_trip<core::DownloadTransferResume>(fuzz::text_of(data, size));
  if (!ledger) return 0;
  core::LiveDownloadLedger live(*ledger);
  PELMAR_FUZZ_CHECK(live.record() == *ledger);
  check_same_file(live);
  if (ledger->completed.empty()) return 0;

  const core::DownloadCompletedFile entry = ledger->completed.front();
  PELMAR_FUZZ_CHECK(live.find(entry.file_key) != nullptr);
  live.record_file(entry);
  PELMAR_FUZZ_CHECK(live.record().completed.back() == entry);
  PELMAR_FUZZ_CHECK(std::count_if(live.record().completed.begin(), live.record().completed.end(),
                                  [&](const core::DownloadCompletedFile& e) {
                                    return e.file_key == entry.file_key;
                                  }) == 1);
  check_same_file(live);
  PELMAR_FUZZ_CHECK(live.forget(entry.file_key));
  PELMAR_FUZZ_CHECK(live.find(entry.file_key) == nullptr);
  check_same_file(live);
  return 0;
}
