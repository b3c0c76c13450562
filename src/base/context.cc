#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quillmere::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Callbacks live in their own block so that a Registration never keeps the
// context itself alive.
struct Registration::Impl {
  Mutex mu;
  CondVar cv;  // notified when a callback has run
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> fns GUARDED_BY(mu);
  uint64_t running GUARDED_BY(mu) = 0;
  std::thread::id running_on GUARDED_BY(mu);
};

struct Context::Node {
  mutable Mutex mu;
  mutable CondVar cv;  // notified when `done` is set
  bool done GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  // Set before the node is shared, then only read.
  std::optional<Clock::time_point> deadline;
  const std::shared_ptr<Registration::Impl> callbacks = std::make_shared<Registration::Impl>();
  Registration parent_link GUARDED_BY(mu);  // cancels us when the parent ends
};

namespace {

void Finish(const std::shared_ptr<Context::Node>& n, const Error& why) {
  {
    MutexLock g(n->mu);
    if (n->done) return;
    n->done = true;
    n->err = why;
  }
  n->cv.NotifyAll();
  auto& cb = *n->callbacks;
  MutexLock lk(cb.mu);
  while (!cb.fns.empty()) {
    auto it = cb.fns.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    cb.fns.erase(it);
    cb.running = id;
    cb.running_on = std::this_thread::get_id();
    lk.Unlock();
    fn();
    lk.Lock();
    cb.running = 0;
    cb.cv.NotifyAll();
  }
  // The parent no longer needs to tell us anything. Dropping the link here
  // (rather than waiting for our destruction) keeps long-lived parents small.
  lk.Unlock();
  Registration link;
  {
    MutexLock g(n->mu);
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
  void Add(Clock::time_point when, std::weak_ptr<Context::Node> n) LOCKS_EXCLUDED(mu_) {
    {
      MutexLock g(mu_);
      if (!started_) {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
      q_.push(Entry{when, std::move(n)});
    }
    cv_.NotifyOne();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::Node> node;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Run() LOCKS_EXCLUDED(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto n = q_.top().node.lock();
      q_.pop();
      if (!n) continue;
      lk.Unlock();
      Finish(n, ErrDeadlineExceeded);
      lk.Lock();
    }
  }
  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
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
      MutexLock g(p->mu);
      why = p->err;
    }
    Finish(self, why);
  });
  // The parent may end on another thread and finish us meanwhile: `done`
  // is read under our lock only.
  bool done;
  {
    MutexLock g(n->mu);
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
    Impl& impl = *impl_;
    MutexLock lk(impl.mu);
    impl.fns.erase(id_);
    if (impl.running_on != std::this_thread::get_id()) {
      while (impl.running == id_) impl.cv.Wait(impl.mu);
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
  MutexLock g(node_->mu);
  return node_->done;
}

Error Context::Err() const {
  MutexLock g(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

Error Context::Wait() const {
  Node& n = *node_;
  MutexLock lk(n.mu);
  while (!n.done) n.cv.Wait(n.mu);
  return n.err;
}

Error Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  Node& n = *node_;
  MutexLock lk(n.mu);
  while (!n.done && n.cv.WaitUntil(n.mu, until)) {
  }
  return n.err;
}

Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!Done()) {
    Registration::Impl& cb = *node_->callbacks;
    MutexLock g(cb.mu);
    // Re-check under the callback lock: Finish sets done before draining.
    if (!Done()) {
      r.impl_ = node_->callbacks;
      r.id_ = cb.next_id++;
      cb.fns.emplace(r.id_, std::move(fn));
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
