#include "support/thread_start_failure.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace pelmar::core::testing {
namespace {

// Far beyond the 47-bit user address space of x86-64 and AArch64.
constexpr std::size_t kUnmappableStack = std::size_t{1} << 50;

}  // namespace

ScopedThreadStartFailure::ScopedThreadStartFailure() {
  EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
  pthread_attr_t huge;
  EXPECT_EQ(pthread_attr_init(&huge), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&huge, kUnmappableStack), 0);
  EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
  pthread_attr_destroy(&huge);
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() {
  EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
  pthread_attr_destroy(&saved_);
}

}  // namespace pelmar::core::testing
