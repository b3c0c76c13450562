#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace quillmere::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Callbacks live in their own block so that a Registration never keeps the
// context itself alive.
struct Registration::Impl {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t running = 0;
  std::thread::id running_on;
};

struct Context::Node {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Registration::Impl> callbacks = std::make_shared<Registration::Impl>();
  Registration parent_link;  // cancels us when the parent ends
};

namespace {

void Finish(const std::shared_ptr<Context::Node>& n, const Error& why) {
  {
    std::lock_guard g(n->mu);
    if (n->done) return;
    n->done = true;
    n->err = why;
  }
  n->cv.notify_all();
  auto& cb = *n->callbacks;
  std::unique_lock lk(cb.mu);
  while (!cb.fns.empty()) {
    auto it = cb.fns.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    cb.fns.erase(it);
    cb.running = id;
    cb.running_on = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    cb.running = 0;
    cb.cv.notify_all();
  }
  // The parent no longer needs to tell us anything. Dropping the link here
  // (rather than waiting for our destruction) keeps long-lived parents small.
  lk.unlock();
  Registration link;
  {
    std::lock_guard g(n->mu);
    link = std::move(n->parent_link);
  }
}

// Ends contexts whose deadline passed. One thread for the whole process,
// started on first use; it sleeps while no deadline is pending.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;  // never destroyed: its thread outlives main
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::Node> n) {
    {
      std::lock_guard g(mu_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      q_.push(Entry{when, std::move(n)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::Node> node;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto n = q_.top().node.lock();
      q_.pop();
      if (!n) continue;
      lk.unlock();
      Finish(n, ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<Context::Node> Context::Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto n = std::make_shared<Context::Node>();
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  n->deadline = deadline;
  std::weak_ptr<Context::Node> weak = n;
  std::weak_ptr<Context::Node> weak_parent = parent.node_;
  Registration link = parent.OnDone([weak, weak_parent] {
    auto self = weak.lock();
    auto p = weak_parent.lock();
    if (!self || !p) return;
    Error why;
    {
      std::lock_guard g(p->mu);
      why = p->err;
    }
    Finish(self, why);
  });
  // The parent may end on another thread and finish us meanwhile: `done`
  // is read under our lock only.
  bool done;
  {
    std::lock_guard g(n->mu);
    done = n->done;
    if (!done) n->parent_link = std::move(link);
  }
  if (deadline && !done) {
    if (Clock::now() >= *deadline) {
      Finish(n, ErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return n;
}

Registration::Registration(Registration&& o) noexcept
    : impl_(std::move(o.impl_)), id_(std::exchange(o.id_, 0)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  if (!impl_) return;
  {
    std::unique_lock lk(impl_->mu);
    impl_->fns.erase(id_);
    if (impl_->running_on != std::this_thread::get_id()) {
      impl_->cv.wait(lk, [&] { return impl_->running != id_; });
    }
  }
  impl_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const Context bg(std::make_shared<Node>());
  return bg;
}

bool Context::Done() const {
  std::lock_guard g(node_->mu);
  return node_->done;
}

Error Context::Err() const {
  std::lock_guard g(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

Error Context::Wait() const {
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->done; });
  return node_->err;
}

Error Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(node_->mu);
  node_->cv.wait_until(lk, until, [&] { return node_->done; });
  return node_->err;
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!Done()) {
    auto& cb = node_->callbacks;
    std::lock_guard g(cb->mu);
    // Re-check under the callback lock: Finish sets done before draining.
    if (!Done()) {
      r.impl_ = cb;
      r.id_ = cb->next_id++;
      cb->fns.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

void CancelFunc::operator()() const {
  // A waiter woken by Finish may destroy this CancelFunc (a Signal that
  // fired, say) while Finish still runs: it works on its own reference.
  if (std::shared_ptr<Context::Node> n = node_) Finish(n, ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = Context::Derive(parent, std::nullopt);
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto n = Context::Derive(parent, deadline);
  return {Context(n), CancelFunc(n)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Signal::Signal() { std::tie(ctx_, fire_) = WithCancel(Context::Background()); }

}  // namespace quillmere::base
