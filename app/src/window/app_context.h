#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "asset_table.h"

namespace pelmar::app {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // relative to the page's origin
  int width;
  int height;
  int min_width;
  int min_height;
};

struct PackageInfo {
  std::string_view product_name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

// The application's fixed identity and settings, built into the executable.
struct AppContext {
  std::string_view identifier;
  WindowConfig window;
  std::string_view content_security_policy;
  PackageInfo package;
  WindowIcon icon;
  const EmbeddedAssetTable* assets;
};

// Assembles the context from constants; reads nothing from outside.
AppContext generate_app_context(const EmbeddedAssetTable& assets);

}  // namespace pelmar::app
