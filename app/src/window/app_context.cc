/*
 * Assembles the application's identity, window settings, content policy and package details from
 * constants, and draws the window icon pixel by pixel in code, so no image file is loaded.
 */
#include "app_context.h"

#include <algorithm>
#include <cmath>

#include "asset_serving.h"
#include "shell/app_identity.h"

namespace pelmar::app {
namespace {

// A rounded square in the accent colour (#ff5b3f) with a dark arrow, transparent corners.
WindowIcon draw_icon() {
  // Zeroed at the start, so a pixel that the loop skips stays fully transparent.
  WindowIcon icon{};
  constexpr double kRadius = 7.0;
  constexpr double kLast = kIconSize - 1;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Clamping finds the nearest point of the inner square from 7 to 24; a pixel within 7 of it
      // is inside. (0, 16) is exactly 7 away and is drawn, while (0, 0) is about 9.9 from (7, 7)
      // and is skipped.
      const double cx = std::clamp<double>(x, kRadius, kLast - kRadius);
      const double cy = std::clamp<double>(y, kRadius, kLast - kRadius);
      const bool inside = std::hypot(x - cx, y - cy) <= kRadius;
      // An upward arrow: a stem and a head.
      const bool stem = x >= 14 && x <= 17 && y >= 12 && y <= 24;
      // The head widens by one pixel on each side per row: columns 15 to 16 at y = 7, and 9 to 22
      // at y = 13.
      const bool head = y >= 7 && y <= 13 && std::abs(x - 15.5) <= (y - 7) + 0.5;
      std::uint8_t* pixel = &icon[(y * kIconSize + x) * 4];
      if (!inside) continue;
      if (stem || head) {
        pixel[0] = 0x1a, pixel[1] = 0x12, pixel[2] = 0x10;
      } else {
        pixel[0] = 0xff, pixel[1] = 0x5b, pixel[2] = 0x3f;
      }
      pixel[3] = 0xff;
    }
  }
  return icon;
}

}  // namespace

// The context keeps only the address of `assets`, so the table must outlive it.
AppContext generate_app_context(const EmbeddedAssetTable& assets) {
  return AppContext{
      .identifier = kAppIdentifier,
      .window = {.label = "main",
                 .title = kProductName,
                 .page = "index.html",
                 .width = 480,
                 .height = 640,
                 .min_width = 440,
                 .min_height = 580},
      .content_security_policy = kContentSecurityPolicy,
      .package = {.product_name = kProductName,
                  .version = PELMAR_VERSION,
                  .authors = "pelmar",
                  .description = "pelmar desktop — send anything, anywhere, absurdly fast.",
                  .package_name = "pelmar-desktop"},
      .icon = draw_icon(),
      .assets = &assets,
  };
}

}  // namespace pelmar::app
