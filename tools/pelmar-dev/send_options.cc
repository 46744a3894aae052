#include "send_options.h"

#include <string_view>

namespace pelmar::dev {
namespace {

core::CoreError misuse(std::string text) { return core::CoreError::other(std::move(text)); }

}  // namespace

core::Result<SendOptions> parse_send_options(const std::vector<std::string>& args) {
  SendOptions options;
  std::optional<std::string> server_url;
  std::optional<std::string> config_dir;
  std::optional<std::string> job_source;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-" || !arg.starts_with("--")) {
      if (job_source) return misuse("more than one job: " + std::string(arg));
      job_source = std::string(arg);
      continue;
    }
    std::string value;
    const std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
      arg = arg.substr(0, equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return misuse("missing value for " + std::string(arg));
    }
    if (arg == "--server") {
      server_url = std::move(value);
    } else if (arg == "--config-dir") {
      config_dir = std::move(value);
    } else if (arg == "--email") {
      options.email = std::move(value);
    } else if (arg == "--password") {
      options.password = std::move(value);
    } else {
      return misuse("unknown flag: " + std::string(arg));
    }
  }
  if (!server_url || server_url->empty()) return misuse("--server is required");
  if (!config_dir || config_dir->empty()) return misuse("--config-dir is required");
  if (!job_source) return misuse("the job (a JSON file, or - for standard input) is required");
  if (options.email.has_value() != options.password.has_value()) {
    return misuse("--email and --password go together");
  }
  options.server_url = std::move(*server_url);
  options.config_dir = std::move(*config_dir);
  options.job_source = std::move(*job_source);
  return options;
}

}  // namespace pelmar::dev
