#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pelmar::core::testing {

// An environment lookup that sees only `vars`, for code that takes its environment
// as a function instead of reading the process's.
std::function<std::optional<std::string>(const char*)> fake_env(
    std::map<std::string, std::string> vars);

}  // namespace pelmar::core::testing
