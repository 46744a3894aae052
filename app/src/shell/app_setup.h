#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "api/api_client.h"
#include "app_state.h"
#include "base/result.h"
#include "shell_host.h"

namespace pelmar::app {

// $XDG_CONFIG_HOME, or ".config" in the home directory, joined with the identifier.
core::Result<std::filesystem::path> app_config_dir();

struct AppSetupOptions {
  // The configuration directory; app_config_dir() when not given.
  std::optional<std::filesystem::path> config_dir;
  // Keep the refresh token in the desktop credential store (else in "auth.json").
  bool use_credential_store = true;
  core::ApiClientEnvironment environment;
  // Register the `pelmar` scheme with the desktop for the running executable.
  bool register_scheme = true;
};

// Builds the application's one state: resolves and creates the configuration directory
// (a failure to create it is reported on standard error and start-up goes on), builds
// the service client from the files there, an empty task registry (limit 64) and the
// AppState; then, when asked, starts the URL scheme's registration on a worker of
// `host` and returns without waiting for it: a failure of it is a warning on standard
// error. Fails only when the configuration directory cannot be determined or the client
// cannot be built.
core::Result<std::unique_ptr<AppState>> setup_app(std::shared_ptr<ShellHost> host,
                                                  AppSetupOptions options = {});

}  // namespace pelmar::app
