#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace pelmar::app {

// A per-user base directory: the absolute path in the environment variable `variable`,
// or `home_relative` inside the home directory when the variable is unset, empty or
// relative (relative values are invalid for these variables and would depend on the
// working directory). The home directory is $HOME when absolute, else the password
// database's entry. Fails with Other when there is no home directory.
core::Result<std::filesystem::path> user_base_dir(const char* variable,
                                                  std::string_view home_relative);

}  // namespace pelmar::app
