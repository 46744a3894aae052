#pragma once

#include <cstdint>

#include "base/clock.h"

namespace pelmar::core {

// The one wait between two attempts of a failed step, given the number of the attempt
// that just failed: 500 ms doubled per attempt up to 8 s (attempt 4 and later), plus
// 0 to 250 ms of jitter from the wall clock's sub-second part (none before 1970), so
// retries that fail together do not come back together. One sleep through `clock`;
// no cancel flag is tested: the caller notices a cancel at its next test of the flag.
void retry_backoff(const Clock& clock, std::uint32_t attempt);

}  // namespace pelmar::core
