#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "update/update_operations.h"

namespace pelmar::update {

// The one command-line flag of the release probe; it must be the only argument.
inline constexpr std::string_view kReleaseProbeFlag =
    "--pelmar-internal-release-probe-rpm-updater-authority";

// Lets RPM packaging verify that an installed program refuses to update itself: demands
// the exact RPM-managed refusal from the install family, from check_for_updates and from
// install_update (with the probe's flag set first, so neither touches the network) and
// answers the report as one compact JSON line without its line break, or the failure
// text. Uses the program's own environment and sets its process-wide probe flag.
core::Result<std::string> run_release_probe();

// The same over `self`, whose probe flag it sets.
core::Result<std::string> run_release_probe(const SelfUpdate& self);

}  // namespace pelmar::update
