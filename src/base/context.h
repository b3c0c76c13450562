// Context: cancellation and an optional deadline, derived from a parent.
// Every blocking call takes one and ends when it ends, reporting ErrCanceled
// or ErrDeadlineExceeded. A Context is a cheap shared handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace quillmere::base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context;

// Unregisters an OnDone callback when destroyed or Reset(). If the callback
// is running on another thread at that moment, waits for it to finish.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();
  Context() : Context(Background()) {}

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends; returns Err().
  Error Wait() const;
  // Blocks for `d` or until the context ends. Returns Err() when it ended
  // first, no error when the full time passed.
  Error Sleep(Clock::duration d) const;

  // Runs `fn` once when the context ends (on the thread that ends it, or at
  // once on this thread when it already has). Keep the Registration alive
  // for as long as `fn` may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Waits on `cv` (with `lock` held) until `pred()` holds or the context
  // ends. Returns Err() when the context ended first. Whoever ends the
  // context must not hold `lock`'s mutex at that moment.
  template <class Pred>
  Error WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    std::mutex* m = lock.mutex();
    lock.unlock();
    Registration reg = OnDone([m, &cv] {
      { std::lock_guard g(*m); }
      cv.notify_all();
    });
    lock.lock();
    while (!pred()) {
      if (Done()) return Err();
      cv.wait(lock);
    }
    return {};
  }

  struct Node;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  static std::shared_ptr<Node> Derive(const Context& parent,
                                      std::optional<Clock::time_point> deadline);
  std::shared_ptr<Node> node_;
};

// Ends its context with ErrCanceled. Copyable; calling it twice is harmless.
// Contexts derived with a deadline should still be cancelled when done with
// so that their parent forgets them.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Context::Node> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// A one-shot signal: Fire() once, everyone waiting sees it.
class Signal {
 public:
  Signal();
  void Fire() const { fire_(); }
  bool Fired() const { return ctx_.Done(); }
  // A context that ends when the signal fires.
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc fire_;
};

}  // namespace quillmere::base
