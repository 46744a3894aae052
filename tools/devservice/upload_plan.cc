#include "upload_plan.h"

#include <algorithm>

namespace pelmar::devservice {

core::Result<UploadLayout> plan_upload_layout(std::uint64_t size, bool crc_known,
                                              const PlanLimits& limits) {
  if (size > kMaxObjectSize) {
    return core::CoreError::api(400, "FILE_TOO_LARGE", "files may hold at most 5 TiB");
  }
  if (size == 0 || (crc_known && size < limits.multipart_threshold && size <= kMaxSinglePutSize)) {
    return UploadLayout{true, size, 1};
  }
  // Parts below 5 MiB are allowed only when there is one part, and 10,000 parts must
  // cover the whole file: round the smallest such size up to whole MiB.
  const std::uint64_t needed = (size + kMaxPartCount - 1) / kMaxPartCount;
  const std::uint64_t needed_mib = (needed + kMiB - 1) / kMiB * kMiB;
  const std::uint64_t part_size =
      std::clamp(std::max(limits.part_size, needed_mib), kMinPartSize, kMaxPartSize);
  return UploadLayout{false, part_size,
                      static_cast<std::uint32_t>((size + part_size - 1) / part_size)};
}

}  // namespace pelmar::devservice
