// A context that an interrupt (SIGINT) cancels, for the long exchanges of
// link and relink. Outside its lifetime SIGINT keeps its usual effect.
#pragma once

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace quillmere::cli {

class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // True once an interrupt arrived.
  bool Interrupted() const { return ctx_.Done(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_ {};
  std::thread watcher_;
};

}  // namespace quillmere::cli
