#pragma once

#include <string_view>

namespace pelmar::update::testing {

// The ownership marker exactly as the RPM package installs it.
inline constexpr std::string_view kValidRpmMarker =
    R"({"schemaVersion":1,"product":"pelmar","installFamily":"rpm","packageName":"pelmar",)"
    R"("appImagePath":"/opt/pelmar/pelmar.AppImage"})";

}  // namespace pelmar::update::testing
