#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/auth_records.h"
#include "base/json_record.h"
#include "command_answer.h"

namespace pelmar::app {

// Shown when the last save of the sign-in failed.
inline constexpr std::string_view kSignInNotSavedWarning =
    "Your sign-in could not be saved on this device. You may need to sign in again when you "
    "reopen the app.";
// Shown when the refresh token lies in "auth.json" because the credential store failed.
inline constexpr std::string_view kCredentialStoreWarning =
    "Your system credential store was unavailable. Sign-in is saved in a private file on this "
    "device instead.";

// What the page knows of the account: the server address, whether a sign-in is held,
// who is signed in and whether the sign-in could be saved safely.
struct ConfigView {
  std::string server_url{};
  bool logged_in = false;
  std::optional<core::StoredUser> user{};
  std::optional<std::string> credential_warning{};

  friend bool operator==(const ConfigView&, const ConfigView&) = default;
};

constexpr auto json_schema(core::JsonTag<ConfigView>) {
  return core::json_record("struct ConfigView",
                           core::json_required("serverUrl", &ConfigView::server_url),
                           core::json_required("loggedIn", &ConfigView::logged_in),
                           core::json_optional("user", &ConfigView::user, core::JsonAbsent::Null),
                           core::json_optional("credentialWarning", &ConfigView::credential_warning,
                                               core::JsonAbsent::Null));
}

// The view as the client holds it now. Each of the three session reads takes the
// session lock on its own, so a view may straddle a concurrent change. Never fails.
ConfigView config_view(core::ApiClient& client);

// The view as a command's answer.
CommandAnswer config_view_answer(core::ApiClient& client);

}  // namespace pelmar::app
