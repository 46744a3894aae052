#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmar::dev {

// The arguments of `pelmar-dev send`.
struct SendOptions {
  std::string server_url;
  std::filesystem::path config_dir;
  // Both or neither: with them the run signs in first, without them it uses the
  // sign-in stored in config_dir.
  std::optional<std::string> email;
  std::optional<std::string> password;
  // A file holding the job's JSON, or "-" for standard input.
  std::string job_source;
};

// Reads `--server URL --config-dir DIR [--email E --password P] JOB_JSON` (each flag
// also as "--flag=VALUE"); Other with the reason when the arguments are unusable.
core::Result<SendOptions> parse_send_options(const std::vector<std::string>& args);

}  // namespace pelmar::dev
