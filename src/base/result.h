// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quillmere::base {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}               // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  // No conversion to bool: for an Error `if (x)` means failure, so a Result
  // says success only as `.ok()`.
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace quillmere::base
