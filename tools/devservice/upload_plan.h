#pragma once

#include <cstdint>

#include "base/result.h"

namespace pelmar::devservice {

// The object store's limits that every plan respects (the client refuses any other).
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kMinPartSize = 5 * kMiB;
inline constexpr std::uint64_t kMaxSinglePutSize = 5 * 1024 * kMiB;      // 5 GiB
inline constexpr std::uint64_t kMaxPartSize = 5 * 1024 * kMiB;           // 5 GiB
inline constexpr std::uint64_t kMaxObjectSize = 5 * 1024 * 1024 * kMiB;  // 5 TiB
inline constexpr std::uint32_t kMaxPartCount = 10000;

struct PlanLimits {
  std::uint64_t part_size = 8 * kMiB;             // preferred part size of multipart plans
  std::uint64_t multipart_threshold = 16 * kMiB;  // files this large or larger go multipart
};

struct UploadLayout {
  bool single_put = false;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;

  friend bool operator==(const UploadLayout&, const UploadLayout&) = default;
};

// A single PUT needs the file's CRC-32 up front, because its URL must bind it; a file
// without one (the client hashes only files below 64 MiB) goes multipart, whose parts
// are bound one by one. An empty file is always a single PUT: its CRC-32 is 0.
// Files above 5 TiB are refused with Api 400 "FILE_TOO_LARGE".
core::Result<UploadLayout> plan_upload_layout(std::uint64_t size, bool crc_known,
                                              const PlanLimits& limits);

}  // namespace pelmar::devservice
