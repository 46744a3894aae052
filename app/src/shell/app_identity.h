#pragma once

#include <string_view>

namespace pelmar::app {

// The application's identifier (it names the configuration directory) and the name the
// desktop shows for it.
inline constexpr std::string_view kAppIdentifier = "com.pelmar.desktop";
inline constexpr std::string_view kProductName = "pelmar";

}  // namespace pelmar::app
