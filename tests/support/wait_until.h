#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace pelmar::core::testing {

// Polls `ready` every `every` (real time) until it holds. Past `timeout` the result is a
// failure that names `what` and the time waited, so
// `ASSERT_TRUE(wait_until(..., 30s, "the stall to begin"))` says what never happened
// instead of hanging or racing on.
::testing::AssertionResult wait_until(
    const std::function<bool()>& ready, std::chrono::milliseconds timeout, std::string_view what,
    std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace pelmar::core::testing
