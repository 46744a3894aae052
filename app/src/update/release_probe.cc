/*
 * Runs the update operations against an installation and demands that each refuses with the
 * RPM-managed text. The install family is examined first, then the probe flag is set, then the
 * check and the install run in turn. The first deviation ends the probe with an error, and the
 * JSON report is built only when all three agree.
 */
#include "update/release_probe.h"

#include "base/json.h"

namespace pelmar::update {
namespace {

core::CoreError probe_failure(std::string_view text) {
  return core::CoreError::other(std::string(text));
}

}  // namespace

core::Result<std::string> run_release_probe() { return run_release_probe(*built_in_self_update()); }

core::Result<std::string> run_release_probe(const SelfUpdate& self) {
  if (install_family_update_refusal(self.install) != kRpmManagedRefusal) {
    return probe_failure(
        "RPM updater-authority release probe preflight did not resolve exact RPM authority");
  }
  // Must come before both calls below. It is not reset on return, whether the probe passes or
  // fails.
  self.release_probe_active->exchange(true);

  const UpdateCheckResult check = PELMAR_TRY(check_for_updates(self));
  // The check reports its refusal as a successful result: the text is in notes and everything else
  // is empty. Absent notes count as a mismatch.
  if (check.available || check.latest_version || check.pub_date ||
      check.notes != std::optional<std::string>(kRpmManagedRefusal)) {
    return probe_failure("check_for_updates did not return exact RPM-managed authority");
  }

  // The refusal comes before the gate, so no application state is needed; reaching
  // either hook would mean the refusal was skipped.
  const InstallHooks no_install{
      .take_gate =
          [] { return GateHold(std::string("no application state in the release probe")); },
      .restart = [] {},
  };
  // Here the refusal is a failed status, so success is the error case.
  const core::Status install = install_update(self, no_install);
  if (install)
    return probe_failure("install_update unexpectedly accepted an RPM-managed installation");
  const std::string install_error = core::user_message(install.error());
  if (install_error != kRpmManagedRefusal) {
    return probe_failure("install_update did not refuse with exact RPM-managed authority");
  }

  core::OrderedJson report = core::OrderedJson::object();
  report["schemaVersion"] = 1;
  report["probe"] = "rpm-updater-authority";
  // A fixed statement, not a measurement; only the two fields after it carry what the calls
  // returned.
  report["networkAccess"] = "forbidden";
  report["checkForUpdates"] = update_check_json(check);
  report["installUpdateError"] = install_error;
  return core::write_json(report, core::JsonStyle::Compact);
}

}  // namespace pelmar::update
