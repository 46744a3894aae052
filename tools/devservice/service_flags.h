#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime_settings.h"

namespace pelmar::devservice {

struct SeedAccount {
  std::string email;
  std::string password;
};

struct ServiceConfig {
  std::vector<SeedAccount> accounts;
  std::string plan = "free";                    // the plan of every seeded account
  std::optional<std::uint64_t> capacity_bytes;  // none: accounts without a storage ceiling
  RuntimeSettings settings;
};

// The service's own flags, each as "--name VALUE" or "--name=VALUE":
//   --account EMAIL:PASSWORD   an account that can sign in (repeatable; the password is
//                              everything after the first ':')
//   --plan NAME                plan of the seeded accounts (default "free")
//   --capacity-bytes N         storage ceiling of every account (default: none)
//   --access-ttl-seconds N     lifetime of access tokens (default 3600)
//   --url-ttl-seconds N        lifetime of presigned storage URLs (default 900)
//   --page-size N              entries per incoming page and manifest page (default 100)
//   --part-size BYTES          preferred multipart part size (default 8 MiB)
//   --multipart-threshold BYTES  smallest file sent as multipart (default 16 MiB)
//   --checksum-binding query|header  how presigned PUT URLs bind the CRC-32
// Any other argument is refused with "unknown flag: {}" (--port and --data-dir belong
// to the server around the service).
core::Result<ServiceConfig> parse_service_flags(const std::vector<std::string>& args);

}  // namespace pelmar::devservice
