#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "base/result.h"
#include "command_flags.h"

namespace pelmar::dev {

// An e-mail sign-in with its account password.
struct SignIn {
  std::string email;
  std::string password;
};

// A client of the service over the configuration folder (created when missing, the
// server address stored in it). With `sign_in` it signs in first; without it, it uses
// the sign-in stored in the folder, which `require_sign_in` demands (Unauthenticated
// when there is none). The refresh token stays in the configuration folder: a driver
// run never touches the user's own credential store.
core::Result<std::shared_ptr<core::ApiClient>> open_service_client(
    const ServiceOptions& service, const std::optional<SignIn>& sign_in, bool require_sign_in);

}  // namespace pelmar::dev
