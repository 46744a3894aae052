#pragma once

#include <string_view>

#include "api/api_client.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

// The shared pieces of the long-running sessions (incoming receiver, watch session).

// The pause between rounds: Cancelled as soon as `flag` is seen set (tested every
// 100 ms, and before any sleep), success once `duration` has passed with it clear.
Status wait_flag_or_deadline(const Clock& clock, Duration duration, const CancelFlag& flag);

// Success while the client is still signed in to `origin` (the server address exactly
// as configured) as the user `user_id`; Unauthenticated after a sign-out, an account
// change or a server change.
Status ensure_same_account(ApiClient& client, std::string_view origin, std::string_view user_id);

// The folder names the receiver creates under a user's destination: 1 to 160 ASCII
// letters, digits or "_", and no reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, in any letter case).
bool is_safe_folder_name(std::string_view name);

inline constexpr std::size_t kMaxFolderNameChars = 160;

}  // namespace pelmar::core
