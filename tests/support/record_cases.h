#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>

#include "base/json.h"

namespace pelmar::core::testing {

// One row of a record-reading table: the read either succeeds and is compared in its
// compact written form (`want`), or fails with a message that starts with `error`.
struct RecordCase {
  const char* name;
  const char* input;
  const char* want;
  const char* error;
};

template <class T>
void expect_record_read(const RecordCase& c, const Result<T>& got) {
  SCOPED_TRACE(c.name);
  if (c.error != nullptr) {
    ASSERT_FALSE(got.ok()) << write_record(*got, JsonStyle::Compact);
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.error));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(write_record(*got, JsonStyle::Compact), c.want);
}

// The same for a read of the row's input text.
template <class T>
void expect_record_read(const RecordCase& c) {
  expect_record_read(c, read_record<T>(std::string_view(c.input)));
}

}  // namespace pelmar::core::testing
