#include "base/sodium_init.h"

#include <sodium.h>

#include <cstdlib>

namespace pelmar::core {

void ensure_sodium_initialized() {
  // A function-local static runs the initializer exactly once, even under races.
  static const bool initialized = [] {
    // sodium_init() fails only when no system random source can be opened; nothing
    // random or hashed is trustworthy then, so stop rather than continue unsafely.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)initialized;
}

}  // namespace pelmar::core
