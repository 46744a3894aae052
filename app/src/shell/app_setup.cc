#include "app_setup.h"

#include <string>
#include <system_error>
#include <utility>

#include "app_identity.h"
#include "base/stderr_line.h"
#include "scheme_registration.h"
#include "user_dirs.h"

namespace pelmar::app {

core::Result<std::filesystem::path> app_config_dir() {
  std::filesystem::path base = PELMAR_TRY(user_base_dir("XDG_CONFIG_HOME", ".config"));
  return base / kAppIdentifier;
}

namespace {

void warn_unregistered(const core::CoreError& error) {
  core::write_stderr_line("[pelmar] could not register the " + std::string(kUrlScheme) +
                          " link scheme with the desktop: " + core::describe_error(error));
}

// The desktop association is a convenience that runs the desktop's own tools, which may
// take as long as they like: it runs beside the start-up, so that neither the window nor
// serve's commands wait on it, and its failure is a warning, never a stop.
void start_scheme_registration(ShellHost& host) {
  const core::Status started = host.spawn("scheme registration", [] {
    const core::Status registered = []() -> core::Status {
      return register_url_scheme(PELMAR_TRY(current_scheme_target()));
    }();
    if (!registered) warn_unregistered(registered.error());
  });
  if (!started) warn_unregistered(started.error());
}

}  // namespace

core::Result<std::unique_ptr<AppState>> setup_app(std::shared_ptr<ShellHost> host,
                                                  AppSetupOptions options) {
  std::filesystem::path config_dir =
      options.config_dir ? std::move(*options.config_dir) : PELMAR_TRY(app_config_dir());

  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) {
    // Later writes into the directory report their own errors; the window still opens.
    core::write_stderr_line("[pelmar] could not create config dir " + config_dir.string() + ": " +
                            core::os_error_text(ec.value()));
  }

  auto storage = std::make_shared<core::AuthStorage>();
  storage->config_dir = std::move(config_dir);
  storage->use_credential_store = options.use_credential_store;

  auto state = std::make_unique<AppState>();
  state->client = PELMAR_TRY(core::new_api_client(storage, std::move(options.environment)));
  state->tasks = TaskRegistry::create();
  state->host = std::move(host);

  if (options.register_scheme) start_scheme_registration(*state->host);
  return state;
}

}  // namespace pelmar::app
