/*
 * Runs install_release against a local development service with two large downloads that must be
 * refused, one for its signature and one for its unpacked size. Each case publishes its body under
 * the same path and passes a hand-built offer, so no manifest is involved. Afterwards the test
 * checks the error, the growth of the process's peak memory, and that the application folder holds
 * just the old AppImage. The peak is one figure for the whole process, so the place where it is
 * read matters.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/json.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace pelmar::update {
namespace {

using core::Json;
using core::testing::DevServiceAdmin;
using core::testing::DevServiceProcess;
using core::testing::MinisignSigner;
using core::testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kDownloadPath = "/desktop/pelmar.tar.gz";

// The most memory this process has held so far.
std::uint64_t peak_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. The value never falls, so the difference between two readings
  // shows how far the peak rose in between, not how much memory is in use.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A gzip-compressed tar archive holding one file of `size` zero bytes: a few hundred
// KiB that unpack to `size`.
std::string zero_bomb(const TempDir& dir, std::uint64_t size) {
  std::filesystem::create_directory(dir / "content");
  core::testing::put_file(dir / "content/pelmar.AppImage", "", 0755);
  std::filesystem::resize_file(dir / "content/pelmar.AppImage", size);  // sparse: no disk used
  const std::string out = (dir / "bomb.tar.gz").string();
  EXPECT_EQ(core::testing::run_program({"tar", "-czf", out, "-C", (dir / "content").string(), "."}), 0);
  return core::testing::read_file(out);
}

TEST(UpdateDownloadTest, LargeDownloadsAreRefusedInLittleMemoryAndLeaveNothingBehind) {
  ASSERT_TRUE(core::http_global_init());
  auto started = DevServiceProcess::start();
  ASSERT_TRUE(started) << started.error().debug();
  const auto service = std::move(started).value();
  const DevServiceAdmin admin(service->port());
  const MinisignSigner signer;
  TempDir apps;
  core::testing::put_file(apps / "pelmar.AppImage", "old AppImage", 0755);
  TempDir work;
  // 512 MiB is twice the 256 MiB limit, while the compressed archive stays far below it. The
  // refusal must therefore come from counting unpacked bytes.
  const std::string bomb = zero_bomb(work, 512 * kMiB);

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string signature;
    std::string want;
  };
  const Case cases[] = {
      {"unsigned, without a length",
       [&] {
         // A chunked answer carries no Content-Length, so the size is not known in advance. At 200
         // MiB the body stays under the 256 MiB download cap, which lets the download finish and
         // leaves the signature as the reason for the refusal.
         admin.add_fault(Json{{"method", "GET"},
                              {"path", std::string(kDownloadPath)},
                              {"body", "x"},
                              {"padToBytes", 200 * kMiB},
                              {"chunked", true}});
       },
       signer.sign("other bytes"), "The signature verification failed"},
      {"signed gzip bomb",
       [&] {
         // This archive is signed correctly, so it passes verification and reaches the unpacking
         // step. The 268435456 bytes in the expected text are 256 * 1024 * 1024, the same figure
         // as download_cap.
         admin.post("/__dev/update-files",
                    Json{{"path", kDownloadPath}, {"base64", core::base64_encode(bomb)}});
       },
       signer.sign(bomb), "update archive holds a file larger than 268435456 bytes"},
  };
  UpdaterSettings settings{.endpoint = service->base_url() + "/desktop/updater.json",
                           .public_key = signer.public_key(),
                           .current_version = "0.1.24",
                           .download_cap = 256 * kMiB};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases answer on the same path, so what the previous one published is cleared first.
    admin.reset();
    c.publish();
    // Read after publishing, so memory used to build and send the Base64 body is already part of
    // the peak. The attribute is needed because the one use below is compiled out under
    // AddressSanitizer.
    [[maybe_unused]] const std::uint64_t before = peak_bytes();
    const core::Status got = install_release(
        settings,
        OfferedUpdate{.version = "0.1.25",
                      .notes = std::nullopt,
                      .pub_date = std::nullopt,
                      .url = service->base_url() + std::string(kDownloadPath),
                      .signature = c.signature},
        apps / "pelmar.AppImage");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so its peak says nothing here.
    EXPECT_LT(peak_bytes() - before, 64 * kMiB);
#endif
    EXPECT_EQ(core::testing::read_file(apps / "pelmar.AppImage"), "old AppImage");
    // An exact listing also catches a leftover staging folder or partial download beside the
    // AppImage.
    EXPECT_EQ(core::testing::dir_entries(apps.path()), std::vector<std::string>{"pelmar.AppImage"});
  }
}

}  // namespace
}  // namespace pelmar::update
