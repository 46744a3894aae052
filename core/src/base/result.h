#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace pelmar::core {

// The value of a fallible operation: a T or a CoreError. Nothing in the core throws
// across a module, a thread or the bridge; failures travel as this value.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, CoreError> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CoreError& error() const& { assert(!ok()); return std::get<1>(v_); }
  CoreError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(CoreError error) : e_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }

  const CoreError& error() const& { assert(!ok()); return *e_; }
  CoreError&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<CoreError> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace pelmar::core

// Propagates a failure to the caller, or yields the value (GNU statement expression,
// supported by both GCC and Clang): `auto body = PELMAR_TRY(read_body(r));`.
#define PELMAR_TRY(expr)                                   \
  ({                                                       \
    auto pelmar_try_result_ = (expr);                      \
    if (!pelmar_try_result_) {                             \
      return std::move(pelmar_try_result_).error();        \
    }                                                      \
    std::move(pelmar_try_result_).value();                 \
  })

// For Status-returning expressions.
#define PELMAR_CHECK(expr)                                 \
  do {                                                     \
    auto pelmar_check_result_ = (expr);                    \
    if (!pelmar_check_result_) {                           \
      return std::move(pelmar_check_result_).error();      \
    }                                                      \
  } while (0)
