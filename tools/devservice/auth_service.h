#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "answer.h"
#include "service_state.h"

namespace pelmar::devservice {

// Sign-in by e-mail and by device link, token refresh and sign-out, and the account
// view. Access tokens live RuntimeSettings::access_ttl_seconds; refresh tokens never
// expire by time but rotate on every refresh: the spent one is refused afterwards.

Answer sign_in(ServiceState& state, const nlohmann::json& body);              // auth/login
Answer refresh_sign_in(ServiceState& state, const nlohmann::json& body);      // auth/refresh
Answer sign_out(ServiceState& state, const nlohmann::json& body);             // auth/logout
Answer new_device_link(ServiceState& state, const nlohmann::json& body);      // auth/link/new
Answer resolve_device_link(ServiceState& state, const nlohmann::json& body);  // auth/link/resolve
Answer device_link_sign_in(ServiceState& state, const nlohmann::json& body);  // auth/link/login
Answer account_view(ServiceState& state, std::string_view bearer);            // GET /api/me

// The account a bearer access token stands for; Api 401 "SIGN_IN_REQUIRED" when the
// token is missing, unknown, expired or signed out.
core::Result<Account*> require_account(Records& records, std::string_view bearer, TimePoint now);

// Approves the pending device link shown as `code` for the account with `email`. The
// browser page passes the password the user typed; the admin API passes none.
core::Status approve_device_link(Records& records, std::string_view code, std::string_view email,
                                 const std::optional<std::string>& password, TimePoint now);

// Admin operations (bodies as documented in fault_knobs.h).
Answer admin_add_account(ServiceState& state, const nlohmann::json& body);
Answer admin_approve_device_link(ServiceState& state, const nlohmann::json& body);
Answer admin_expire_device_link(ServiceState& state, const nlohmann::json& body);
Answer admin_expire_access_tokens(ServiceState& state, const nlohmann::json& body);
Answer admin_revoke_refresh_tokens(ServiceState& state, const nlohmann::json& body);

}  // namespace pelmar::devservice
