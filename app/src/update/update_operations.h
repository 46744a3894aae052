#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "update/install_family.h"
#include "update/updater.h"

namespace pelmar::update {

inline constexpr std::string_view kProbeRefusal =
    "RPM updater-authority release probe refused a self-managed updater path before network "
    "access";
inline constexpr std::string_view kNoUpdateAvailable = "no update available";

// Blocks the calling thread for ever.
[[noreturn]] void wait_without_end();

// Everything self-update reads: the install family's inputs, the update component's
// settings, and the release probe's flag (set once by the probe, never cleared).
struct SelfUpdate {
  InstallFamilyInputs install;
  UpdaterSettings updater = built_in_updater_settings();
  std::shared_ptr<std::atomic<bool>> release_probe_active =
      std::make_shared<std::atomic<bool>>(false);
  // How the install waits once it asked for the restart: for ever in the program, since
  // the process ends around it; tests let it return.
  std::function<void()> wait_for_restart = wait_without_end;
};

// The program's own: the process environment, the marker under /etc, the built-in
// settings and one process-wide probe flag.
std::shared_ptr<const SelfUpdate> built_in_self_update();

// The answer of check_for_updates.
struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version{};
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
};

// {"available","currentVersion","latestVersion","notes","pubDate"} in this order,
// absent values as null.
core::OrderedJson update_check_json(const UpdateCheckResult& result);

// A refusing install family answers available false with its refusal in `notes`,
// before any network access; then the probe's flag refuses with kProbeRefusal; then the
// release manifest decides.
core::Result<UpdateCheckResult> check_for_updates(const SelfUpdate& self);

// At start: when this installation updates itself (no refusal, APPIMAGE set), removes
// the staging folders that updates killed midway left beside the AppImage
// (remove_abandoned_staging). Touches no network; best effort.
void remove_update_leftovers(const SelfUpdate& self);

// Holds the account-change gate while alive; answers the gate's refusal text instead
// when it is taken.
using GateHold = std::variant<std::shared_ptr<void>, std::string>;

struct InstallHooks {
  // Takes the account-change gate.
  std::function<GateHold()> take_gate;
  // Called with the gate still held once the new AppImage is in place; in the program
  // it requests the restart and never returns.
  std::function<void()> restart;
};

// Refuses like check_for_updates (the refusal is the error here), takes the gate, finds
// the offered release (kNoUpdateAvailable when there is none), downloads, verifies and
// installs it in place of the running AppImage (APPIMAGE), and restarts. Every failure
// leaves the AppImage as it was and releases the gate.
core::Status install_update(const SelfUpdate& self, const InstallHooks& hooks);

}  // namespace pelmar::update
