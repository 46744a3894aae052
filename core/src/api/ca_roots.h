#pragma once

#include <string_view>

namespace pelmar::core {

// The public root certificates built into the program (PEM, concatenated). Server
// certificates are verified against these alone: the system store and the
// certificate-file environment variables are not consulted.
std::string_view builtin_ca_roots_pem();

}  // namespace pelmar::core
