#pragma once

#include <optional>
#include <string>

namespace pelmar::core::testing {

// Sets (or, with nullptr, removes) an environment variable for one scope and puts the
// old value back afterwards. Not for tests that run threads reading the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelmar::core::testing
