// Result<T>: a value or an Error, in the spirit of std::expected (which our
// clang build cannot use with libstdc++ 12).
//
//   Result<Config> r = Load(path);
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "platform/errors/error.h"

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(errors::Error err) : err_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    assert(err_ && "a Result built from an error needs a failure");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const errors::Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  errors::Error err_;
};

// Returns the error of a failed Result (or Error) expression from the enclosing function.
#define KR_TRY(expr)                 \
  do {                               \
    auto&& kr_try_res_ = (expr);     \
    if (!kr_try_res_) return kr_try_res_.error(); \
  } while (0)
