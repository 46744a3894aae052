#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/auth_records.h"
#include "api/credential_store.h"
#include "base/result.h"

namespace pelmar::core {

// The stored configuration and sign-in, in AuthStorage::config_dir: "config.json" (the
// configured server address), "auth.json" (the server the sign-in belongs to, the user,
// and the refresh token when the credential store does not hold it) and the
// credential-store item of the refresh token. Every function runs synchronously on the
// calling thread; the sign-in ones are called by persist_session (session.h), under the
// ApiClient's persist lock and outside its session lock.

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kAuthFileName = "auth.json";

// The credential service name the storage selects.
std::string_view credential_service(const AuthStorage& storage);

// The configured server address as written, or nullopt when "config.json" is absent,
// unreadable, invalid or without one.
std::optional<std::string> read_configured_server_url(const std::filesystem::path& config_dir);

// Writes "config.json" as {"serverUrl": server_url}, private to the user. Failures are
// Io "failed to write {path}: {reason}".
Status write_config_file(const std::filesystem::path& config_dir, std::string_view server_url);

// "auth.json" as read, or nullopt when it cannot be read or is invalid. Never changes
// anything.
std::optional<AuthFile> read_auth_file(const std::filesystem::path& path);

// Saves the sign-in: the refresh token goes into the credential store when the storage
// asks for it and the store takes it, otherwise into "auth.json". A failure to write
// "auth.json" sets persist_failed and writes one line to standard error; it is not
// returned, since the sign-in in memory stands.
void persist_auth(AuthStorage& storage, CredentialStore& credentials, std::string_view server_url,
                  std::string_view refresh_token, const std::optional<StoredUser>& user);

// Removes the saved sign-in (the credential-store item and "auth.json") and clears
// persist_failed. Never fails: what is already gone stays gone.
void forget_stored_auth(AuthStorage& storage, CredentialStore& credentials);

}  // namespace pelmar::core
