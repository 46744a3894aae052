#pragma once

namespace pelmar::core {

// Initializes libsodium once per process, thread-safely; every libsodium user in the
// core calls this before its first libsodium call.
void ensure_sodium_initialized();

}  // namespace pelmar::core
