/*
 * Accepts an id by length and character set alone: 128 letters pass, while an empty id, 129
 * letters or "a/b" are refused.
 */
#include "api/resource_id.h"

#include <algorithm>
#include <cstddef>

namespace pelmar::core {
namespace {

constexpr std::size_t kMaxResourceIdLength = 128;

// Explicit ranges keep the test independent of the locale.
bool is_resource_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

Status check_resource_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxResourceIdLength ||
      !std::all_of(id.begin(), id.end(), is_resource_id_char)) {
    return CoreError::other("Invalid resource id.");
  }
  return ok_status();
}

}  // namespace pelmar::core
