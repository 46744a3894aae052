/*
 * Finds a base directory by trying the named variable, then HOME, then the password database, and
 * takes only absolute paths from each.
 */
#include "user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace pelmar::app {
namespace {

std::optional<std::filesystem::path> absolute_env_path(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  // An empty value makes an empty path, which is not absolute, so it is refused like "cache" would
  // be.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a zero return and a null result, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // Copied out here because the entry's strings live in the local buffer.
  std::filesystem::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

}  // namespace

core::Result<std::filesystem::path> user_base_dir(const char* variable,
                                                  std::string_view home_relative) {
  if (auto path = absolute_env_path(variable)) return std::move(*path);
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return core::CoreError::other("could not determine the home directory");
  return *home / home_relative;
}

}  // namespace pelmar::app
