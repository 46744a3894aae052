#pragma once

#include <string_view>

namespace pelmar::app {

// The scheme that serves the embedded page; its origin is the page's own ('self').
inline constexpr const char* kPageScheme = "pelmar-app";
inline constexpr std::string_view kPageOrigin = "pelmar-app://localhost";

// Whether `uri` is a page of our own origin (nothing else is shown or served commands).
inline bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with(kPageOrigin) && text.substr(kPageOrigin.size()).starts_with("/");
}

}  // namespace pelmar::app
