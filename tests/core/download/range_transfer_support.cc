/*
 * Sends one file to the service and turns the resulting download into the context that a chunk
 * fetch runs with. open_download has to come first, since context dereferences the holder, gate
 * and tracker it creates. The counts that renewals and wait_for_storage_gets read start at the
 * reset that ends open_download.
 */
#include "core/download/range_transfer_support.h"

#include <chrono>
#include <string>

#include "download/partial_file.h"
#include "support/wait_until.h"

namespace pelmar::core::testing {

void RangeTransferTest::open_download(std::string_view content) {
  download_id_ = send({{"f.bin", std::string(content)}});
  const Manifest manifest = manifest_of(download_id_);
  ASSERT_EQ(manifest.files.size(), 1u);
  holder_ = std::make_unique<ManifestHolder>(manifest.files, clock().now());
  // A minute back lies outside the 5 s quiet period between renewals, so the first refused GET can
  // renew at once.
  gate_ = std::make_unique<RenewalGate>(clock().now() - std::chrono::minutes(1));
  tracker_ = tracker_for(manifest, log_);
  admin().reset();
}

RangeContext RangeTransferTest::context(int partial_fd, std::uint64_t chunk_size,
                                        const CancelFlag& cancel) {
  const std::uint64_t size = holder_->file(0).size_bytes;
  return RangeContext{.client = client(),
                      .download_id = download_id_,
                      .holder = *holder_,
                      .gate = *gate_,
                      .file_index = 0,
                      .file_size = size,
                      .chunk_size = chunk_size,
                      .chunk_count = download_chunk_count(size, chunk_size, true),
                      .partial_fd = partial_fd,
                      .partial_write_mu = partial_write_mu_,
                      .tracker = *tracker_,
                      .cancel = cancel};
}

// Takes its own copy of the fault, as the method and path are added to it. Without "times" a fault
// strikes one GET; with -1 it strikes each one until the next reset.
void RangeTransferTest::add_get_fault(Json fault) const {
  fault["method"] = "GET";
  fault["path"] = "/storage/*";
  admin().add_fault(fault);
}

std::uint64_t RangeTransferTest::renewals() const {
  return admin().requests("POST /api/desktop/v1/downloads/" + download_id_ + "/renew");
}

::testing::AssertionResult RangeTransferTest::wait_for_storage_gets(std::uint64_t count) const {
  return wait_until([&] { return storage_gets() >= count; }, std::chrono::seconds(60),
                    std::to_string(count) + " object GETs");
}

}  // namespace pelmar::core::testing
