// ASSERT_OK / EXPECT_OK: the check that an Error is empty or that a Result
// holds a value. On failure it prints the error's whole chain, where a bare
// ASSERT_FALSE(err) prints only "true".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::testing {

// The message, then every wrapped cause whose text the message does not
// already carry, and the wire code of the first coded error.
inline std::string ErrorChain(const base::Error& err) {
  std::string out = base::OneLine(err);
  auto add = [&out](auto& self, const base::Error& e) -> void {
    for (const base::Error& cause : e.Causes()) {
      if (out.find(cause.Message()) == std::string::npos) out += " <- " + base::OneLine(cause);
      self(self, cause);
    }
  };
  add(add, err);
  if (base::Error coded = base::FindCoded(err)) out += " [code " + coded.Code() + "]";
  return out;
}

inline ::testing::AssertionResult IsOk(const char* expr, const base::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << ErrorChain(err);
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const base::Result<T>& r) {
  return IsOk(expr, r.error());
}

}  // namespace quillmere::testing

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::quillmere::testing::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::quillmere::testing::IsOk, expr)
