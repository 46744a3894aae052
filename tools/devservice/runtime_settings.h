#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "presigned_url.h"
#include "upload_plan.h"

namespace pelmar::devservice {

// The knobs that flags set at start and that POST /__dev/settings may change while the
// service runs (a change applies to what is created or answered from then on).
struct RuntimeSettings {
  std::int64_t access_ttl_seconds = 3600;
  std::int64_t url_ttl_seconds = 900;
  std::size_t page_size = 100;  // packages per incoming page, files per manifest page
  PlanLimits plan;
  ChecksumBinding binding = ChecksumBinding::Query;  // taken by each new transfer
};

// Refuses values no plan or answer could honour (part sizes outside the object
// store's limits, zero lifetimes or page sizes).
core::Status validate_settings(const RuntimeSettings& settings);

core::Result<ChecksumBinding> parse_binding(std::string_view text);

// camelCase keys: accessTtlSeconds, urlTtlSeconds, pageSize, partSize,
// multipartThreshold, checksumBinding ("query" or "header").
nlohmann::json settings_json(const RuntimeSettings& settings);
// Applies the keys present in `patch`; on any error nothing changes.
core::Status apply_settings_patch(RuntimeSettings& settings, const nlohmann::json& patch);

}  // namespace pelmar::devservice
