/*
 * Guards used by the long-running sessions: a pause that a flag can cut short, a check that the
 * client's account still matches the one a session started with, and a filter for folder names.
 */
#include "live/session_checks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "api/session.h"
#include "base/text.h"
#include "base/wait.h"

namespace pelmar::core {
namespace {

constexpr Duration kRecheck = std::chrono::milliseconds(100);

// Explicit ranges keep the answer independent of locale; dots, slashes and non-ASCII bytes fail,
// so no accepted name can be ".." or a nested path.
bool is_folder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_reserved_device_name(std::string_view name) {
  constexpr std::array<std::string_view, 4> kThree = {"CON", "PRN", "AUX", "NUL"};
  if (name.size() == 3) {
    return std::any_of(kThree.begin(), kThree.end(),
                       [&](std::string_view reserved) { return ascii_iequals(name, reserved); });
  }
  // The length test comes first, so `name[3]` exists: "com7" is reserved, while "COM0" and "COM10"
  // are not.
  return name.size() == 4 &&
         (ascii_iequals(name.substr(0, 3), "COM") || ascii_iequals(name.substr(0, 3), "LPT")) &&
         name[3] >= '1' && name[3] <= '9';
}

}  // namespace

Status wait_flag_or_deadline(const Clock& clock, Duration duration, const CancelFlag& flag) {
  return sleep_cancellable(clock, duration, flag, kRecheck);
}

Status ensure_same_account(ApiClient& client, std::string_view origin, std::string_view user_id) {
  if (server_url(client) != origin) return CoreError::unauthenticated();
  const std::optional<StoredUser> user = current_user(client);
  // A stored user without an id counts as a mismatch.
  if (!user || !user->id || *user->id != user_id) return CoreError::unauthenticated();
  if (!is_signed_in(client)) return CoreError::unauthenticated();
  return ok_status();
}

bool is_safe_folder_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFolderNameChars &&
         std::all_of(name.begin(), name.end(), is_folder_char) && !is_reserved_device_name(name);
}

}  // namespace pelmar::core
