// Runs a cleanup on every way out of a scope, unless dismissed first.
//
//   base::ScopeExit removeTemp([&] { ::unlink(tmp.c_str()); });
//   ...
//   removeTemp.Dismiss();  // kept: the rename went through
#pragma once

#include <utility>

namespace quillmere::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  // nodiscard here too: g++ warns about a guard dropped as a temporary
  // (gone at the end of its statement) only through the constructor.
  [[nodiscard]] explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The cleanup will not run.
  void Dismiss() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace quillmere::base
