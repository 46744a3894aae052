/*
 * Decides whether this installation may update itself, then runs the check, the install or the
 * start-up clean-up. The install family's refusal is asked first in all three; the check and the
 * install then test the probe flag before using the network. Only the install takes the gate, and
 * it holds it through download and restart.
 */
#include "update/update_operations.h"

#include <chrono>
#include <thread>

#include "update/appimage_swap.h"

namespace pelmar::update {
namespace {

core::CoreError operation_error(std::string_view text) {
  return core::CoreError::other(std::string(text));
}

core::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? core::OrderedJson(*text) : core::OrderedJson(nullptr);
}

// The flag's pointer must not be null. It is shared, so a probe can set it although SelfUpdate
// itself is const.
bool probe_active(const SelfUpdate& self) { return self.release_probe_active->load(); }

}  // namespace

void wait_without_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::shared_ptr<const SelfUpdate> built_in_self_update() {
  // Built on the first call, even when threads race for it. Later callers get the same object and
  // hence the same probe flag.
  static const std::shared_ptr<const SelfUpdate> self = std::make_shared<const SelfUpdate>();
  return self;
}

core::OrderedJson update_check_json(const UpdateCheckResult& result) {
  core::OrderedJson json = core::OrderedJson::object();
  json["available"] = result.available;
  json["currentVersion"] = result.current_version;
  json["latestVersion"] = text_or_null(result.latest_version);
  json["notes"] = text_or_null(result.notes);
  json["pubDate"] = text_or_null(result.pub_date);
  return json;
}

core::Result<UpdateCheckResult> check_for_updates(const SelfUpdate& self) {
  UpdateCheckResult result{.current_version = self.updater.current_version};
  // Both refusals come before any network access.
  if (auto refused = install_family_update_refusal(self.install)) {
    // A refusal is a successful answer here, with `available` left false, whereas the probe's
    // refusal below is an error.
    result.notes = std::string(*refused);
    return result;
  }
  if (probe_active(self)) return operation_error(kProbeRefusal);
  std::optional<OfferedUpdate> offer =
      PELMAR_TRY(check_release(self.updater, self.install.package_kind));
  if (offer) {
    result.available = true;
    result.latest_version = std::move(offer->version);
    result.notes = std::move(offer->notes);
    result.pub_date = std::move(offer->pub_date);
  }
  return result;
}

void remove_update_leftovers(const SelfUpdate& self) {
  if (install_family_update_refusal(self.install)) return;
  const std::optional<std::string> appimage = self.install.env("APPIMAGE");
  if (appimage && !appimage->empty()) remove_abandoned_staging(*appimage);
}

core::Status install_update(const SelfUpdate& self, const InstallHooks& hooks) {
  if (auto refused = install_family_update_refusal(self.install)) return operation_error(*refused);
  if (probe_active(self)) return operation_error(kProbeRefusal);
  // A local, so every return below releases the gate. The string alternative means that it was not
  // obtained.
  GateHold gate = hooks.take_gate();
  if (auto* text = std::get_if<std::string>(&gate)) return operation_error(*text);

  // The release is looked up afresh rather than taken from an earlier check, so the version
  // installed can be newer than the one last reported.
  std::optional<OfferedUpdate> offer =
      PELMAR_TRY(check_release(self.updater, self.install.package_kind));
  if (!offer) return operation_error(kNoUpdateAvailable);
  const std::optional<std::string> appimage = self.install.env("APPIMAGE");
  if (!appimage || appimage->empty()) {
    return operation_error("the running program is not an AppImage: APPIMAGE is not set");
  }
  PELMAR_CHECK(install_release(self.updater, *offer, *appimage));
  // Runs while `gate` is still in scope. If the hook returns, the install reports success and the
  // gate is then released.
  hooks.restart();
  return core::ok_status();
}

}  // namespace pelmar::update
