/*
 * Tracks whether woken hosts come up. Start opens or restarts one watch per MAC and starts a
 * single worker thread on demand. Run probes candidate IPv4 addresses taken from the neighbour
 * table with non-blocking TCP connects, and ends each watch as confirmed, address taken, not
 * confirmed or no address. mu_ guards the watched and history entries. Setting an outcome wakes
 * Await through changed_, and the eventfd wakes the worker's poll. Each entry's generation lets
 * the worker discard probes begun before a restart. Outcomes are reported through report_ outside
 * the lock.
 */
#include "wakeconfirm/tracker.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "wakeconfirm/probe.h"

namespace quillmere::wakeconfirm {

namespace {

using base::Clock;

// Entries the kernel is sure of come before stale ones, which only name a
// candidate; the settings' address comes last.
std::vector<IPv4> Candidates(const std::vector<netdiscovery::Neighbour>& table, const Target& t) {
  std::vector<IPv4> fresh, stale;
  for (const netdiscovery::Neighbour& n : table) {
    if (n.MAC != t.mac || !n.Known()) continue;
    if (!t.interfaces.empty() &&
        std::find(t.interfaces.begin(), t.interfaces.end(), n.Index) == t.interfaces.end()) {
      continue;
    }
    // Example: fresh [A] and stale [B, A] give [A, B]. An address seen both ways keeps its fresh
    // place.
    auto& list = n.State & NUD_STALE ? stale : fresh;
    if (std::find(list.begin(), list.end(), n.IP) == list.end()) list.push_back(n.IP);
  }
  for (const IPv4& ip : stale) {
    if (std::find(fresh.begin(), fresh.end(), ip) == fresh.end()) fresh.push_back(ip);
  }
  // The configured address is appended only when the table has not already named it.
  if (t.address && std::find(fresh.begin(), fresh.end(), *t.address) == fresh.end()) {
    fresh.push_back(*t.address);
  }
  return fresh;
}

std::string Dotted(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kPending:
      return "pending";
    case Outcome::kConfirmed:
      return "confirmed";
    case Outcome::kNotConfirmed:
      return "not_confirmed";
    case Outcome::kNoAddress:
      return "no_address";
    case Outcome::kAddressTaken:
      return "address_taken";
  }
  // Reached only for a value outside the enumeration.
  return "pending";
}

Tracker::Tracker(Report report, Hooks hooks)
    : report_(std::move(report)),
      hooks_(std::move(hooks)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Tracker::~Tracker() { Stop(); }

void Tracker::Signal() {
  uint64_t one = 1;
  // A non-blocking eventfd write fails only when the counter is already huge, and then the fd is
  // readable anyway, so the wake-up is not lost.
  if (wakeup_.valid()) (void)!::write(wakeup_.get(), &one, sizeof one);
}

void Tracker::FinishLocked(Entry& e, Outcome o) {
  e.wake.outcome = o;
  changed_.NotifyAll();
}

Wake Tracker::Start(Wake wake, Target target) {
  if (target.ports.empty())
    target.ports.assign(kDefaultProbePorts.begin(), kDefaultProbePorts.end());
  std::vector<Wake> ended;
  // The old thread may have cleared running_ without having exited yet. It is moved out before
  // thread_ is reassigned, because assigning over a joinable std::thread terminates the process;
  // it is joined after the lock is released.
  std::thread finished;
  Wake out;
  {
    base::MutexLock g(mu_);
    const auto now = Clock::now();
    EntryPtr e;
    if (auto it = watched_.find(target.mac); it != watched_.end()) {
      // The same host again: its watch starts over, keeping the pace of its
      // probes and the cloud command it answers for.
      e = it->second;
      // The old id is kept, so an Await already waiting on it sees the new outcome.
      wake.id = e->wake.id;
      if (wake.commandID.empty()) {
        wake.commandID = e->wake.commandID;
        wake.endpointID = e->wake.endpointID;
      }
      // The bump makes Run drop a flight or a due probe begun for the previous wake.
      ++e->generation;
      std::erase(history_, e);
    } else {
      // At capacity, the watch sent earliest is ended to make room, and it is reported after the
      // lock is released.
      if (!stopping_ && watched_.size() >= kMaxWatched) {
        auto oldest = std::min_element(watched_.begin(), watched_.end(), [](auto& a, auto& b) {
          return a.second->sentAt < b.second->sentAt;
        });
        Entry& o = *oldest->second;
        FinishLocked(o, o.sawAddress ? Outcome::kNotConfirmed : Outcome::kNoAddress);
        ended.push_back(o.wake);
        watched_.erase(oldest);
      }
      e = std::make_shared<Entry>();
      wake.id = nextID_++;
      e->nextProbe = now;
    }
    wake.outcome = Outcome::kPending;
    wake.seconds = 0;
    wake.address.clear();
    wake.otherMAC.clear();
    // Rounded up: a 1.2 s window shows as 2.
    wake.windowSeconds =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(target.window).count());
    e->wake = std::move(wake);
    e->target = std::move(target);
    e->sentAt = now;
    e->deadline = now + e->target.window;
    e->sawAddress = false;
    history_.push_front(e);
    // An entry dropped here that is still watched is still found by Await through watched_.
    if (history_.size() > kHistory) history_.pop_back();
    // After Stop the wake is recorded but never watched. Await then returns it still pending.
    if (!stopping_) {
      watched_[e->target.mac] = e;
      if (!running_) {
        finished = std::move(thread_);
        try {
          thread_ = std::thread([this] { Run(); });
          running_ = true;
        } catch (const std::system_error&) {
          // Without a thread nothing can be watched; say so at once.
          watched_.erase(e->target.mac);
          FinishLocked(*e, Outcome::kNotConfirmed);
          ended.push_back(e->wake);
        }
      }
    }
    out = e->wake;
  }
  Signal();
  if (finished.joinable()) finished.join();
  if (report_) {
    for (const Wake& w : ended) report_(w);
  }
  return out;
}

std::vector<Wake> Tracker::Recent() const {
  base::MutexLock g(mu_);
  std::vector<Wake> out;
  for (const EntryPtr& e : history_) out.push_back(e->wake);
  return out;
}

base::Result<std::optional<Wake>> Tracker::Await(const base::Context& ctx, uint64_t id) {
  // Declared before the lock, so destroyed after it is released: the
  // callback takes the lock.
  base::Registration cancelled = ctx.OnDone([this] {
    { base::MutexLock g(mu_); }
    changed_.NotifyAll();
  });
  base::MutexLock g(mu_);
  EntryPtr e;
  for (const EntryPtr& h : history_) {
    if (h->wake.id == id) e = h;
  }
  // A watched entry wins over the history, and it is found even after leaving the history.
  for (const auto& [mac, w] : watched_) {
    if (w->wake.id == id) e = w;
  }
  // An unknown id is no error, only an empty result.
  if (!e) return std::optional<Wake>();
  while (e->wake.outcome == Outcome::kPending && !stopping_) {
    if (ctx.Done()) return ctx.Err();
    changed_.Wait(mu_);
  }
  return std::optional<Wake>(e->wake);
}

void Tracker::Stop() {
  std::thread t;
  {
    base::MutexLock g(mu_);
    stopping_ = true;
    watched_.clear();
    // Joining happens outside the lock because Run takes mu_ on each turn.
    t = std::move(thread_);
    changed_.NotifyAll();
  }
  Signal();
  if (t.joinable()) t.join();
}

void Tracker::Run() {
  pthread_setname_np(pthread_self(), "wake-confirm");
  struct Flight {
    uint64_t generation;
    IPv4 ip;
    std::unique_ptr<Probe> probe;
    Clock::time_point until;
  };
  // Owned by the worker alone: at most one probe in flight per MAC.
  std::map<base::MAC, Flight> flights;
  struct Due {
    EntryPtr entry;
    uint64_t generation;
    Target target;
    size_t turn;
  };
  for (;;) {
    std::vector<Wake> ended;
    std::vector<Due> due;
    auto now = Clock::now();
    auto wakeAt = now + std::chrono::hours(1);
    bool idle = false;
    {
      base::MutexLock g(mu_);
      if (stopping_ || watched_.empty()) {
        // running_ is cleared under the same lock as this check, so a concurrent Start either is
        // seen here or starts a new thread.
        running_ = false;
        return;
      }
      for (auto it = watched_.begin(); it != watched_.end();) {
        Entry& e = *it->second;
        auto f = flights.find(it->first);
        if (f != flights.end() && f->second.generation != e.generation) {
          flights.erase(f);  // a new wake restarted the watch
          f = flights.end();
        }
        if (now >= e.deadline) {
          FinishLocked(e, e.sawAddress ? Outcome::kNotConfirmed : Outcome::kNoAddress);
          ended.push_back(e.wake);
          if (f != flights.end()) flights.erase(f);
          it = watched_.erase(it);
          continue;
        }
        if (f == flights.end() && now >= e.nextProbe) {
          // A copy of the target is taken so the probe can be built outside the lock; turn
          // advances the rotation below.
          due.push_back({it->second, e.generation, e.target, e.turn++});
          e.nextProbe = now + hooks_.interval;
        }
        wakeAt = std::min({wakeAt, e.deadline, f != flights.end() ? f->second.until : e.nextProbe});
        ++it;
      }
      // This removes flights whose watch was evicted by Start or answered.
      for (auto f = flights.begin(); f != flights.end();) {
        f = watched_.count(f->first) ? std::next(f) : flights.erase(f);
      }
      idle = watched_.empty();
    }
    if (report_) {
      for (const Wake& w : ended) report_(w);
    }
    if (idle) continue;  // the thread ends at the top of the loop

    if (!due.empty()) {
      // A single table read serves every due probe. A failed read counts as an empty table, so no
      // address is found.
      auto table = hooks_.neighbours();
      for (Due& d : due) {
        std::vector<IPv4> candidates =
            Candidates(table.ok() ? *table : std::vector<netdiscovery::Neighbour>{}, d.target);
        // Without candidates sawAddress stays false, and the deadline then ends the watch as no
        // address.
        if (candidates.empty()) continue;
        {
          base::MutexLock g(mu_);
          if (d.entry->generation != d.generation) continue;
          d.entry->sawAddress = true;
        }
        // Example with 2 candidates and 3 ports: turns 0–5 give (ip0,p0), (ip1,p0), (ip0,p1),
        // (ip1,p1), (ip0,p2), (ip1,p2).
        const IPv4 ip = candidates[d.turn % candidates.size()];
        const auto& ports = d.target.ports;
        const uint16_t port = ports[(d.turn / candidates.size()) % ports.size()];
        // A probe may last 4/5 of the interval, e.g. 4 s of 5 s, so it ends before the next one is
        // due.
        auto until = Clock::now() + hooks_.interval * 4 / 5;
        wakeAt = std::min(wakeAt, until);
        flights[d.target.mac] = {d.generation, ip, std::make_unique<Probe>(ip, port), until};
      }
    }

    // Sleep until a probe's socket or the wake-up descriptor stirs, or the
    // next deadline, probe or time limit comes.
    std::vector<pollfd> fds{{wakeup_.get(), POLLIN, 0}};
    std::vector<Flight*> polled;
    bool settled = false;
    for (auto& [mac, f] : flights) {
      // A probe already settled in its constructor makes the poll return at once.
      if (f.probe->state() != Probe::State::kPending) {
        settled = true;
      } else {
        fds.push_back({f.probe->fd(), POLLOUT, 0});
        polled.push_back(&f);
      }
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
    int timeout = settled ? 0 : static_cast<int>(std::clamp<int64_t>(wait, 0, 3600 * 1000));
    if (::poll(fds.data(), fds.size(), timeout) > 0) {
      if (fds[0].revents) {
        uint64_t n;
        (void)!::read(wakeup_.get(), &n, sizeof n);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // The offset by one is because fds[0] is the wake-up descriptor.
        if (fds[i].revents) polled[i - 1]->probe->Settle();
      }
    }

    now = Clock::now();
    std::vector<Wake> answered;
    for (auto it = flights.begin(); it != flights.end();) {
      Flight& f = it->second;
      Probe::State state = f.probe->state();
      if (state == Probe::State::kPending && now < f.until) {
        ++it;
        continue;
      }
      // Silent or timed-out probes are erased without an outcome. The watch goes on until its
      // deadline.
      if (state == Probe::State::kAnswered) {
        // Who answered: the neighbour entry the answer left behind. None at
        // all means the host lies beyond a router, whose own MAC is all this
        // computer can see; an address of this computer answers itself and
        // proves nothing.
        Outcome o = Outcome::kPending;
        std::string other;
        auto table = hooks_.neighbours();
        for (const auto& n : table.ok() ? *table : std::vector<netdiscovery::Neighbour>{}) {
          if (n.IP != f.ip || !n.Known()) continue;
          if (n.MAC == it->first) {
            o = Outcome::kConfirmed;
            break;
          }
          // Keeps scanning, so a later entry for the same IP with the target MAC still confirms
          // the wake.
          o = Outcome::kAddressTaken;
          other = base::FormatMAC(n.MAC);
        }
        if (o == Outcome::kPending) {
          auto route = hooks_.route(f.ip);
          // With no neighbour entry, a gateway route confirms the wake. Otherwise the answer
          // proves nothing and is dropped.
          if (route.ok() && route->Gateway) o = Outcome::kConfirmed;
        }
        base::MutexLock g(mu_);
        auto w = watched_.find(it->first);
        // The answer counts only if its watch still exists and was not restarted since the probe
        // began.
        if (o != Outcome::kPending && w != watched_.end() &&
            w->second->generation == f.generation) {
          Entry& e = *w->second;
          e.wake.address = Dotted(f.ip);
          e.wake.otherMAC = other;
          // Elapsed time from the wake, truncated to whole seconds.
          e.wake.seconds = std::chrono::duration_cast<std::chrono::seconds>(now - e.sentAt).count();
          FinishLocked(e, o);
          answered.push_back(e.wake);
          watched_.erase(w);
        }
      }
      it = flights.erase(it);
    }
    if (report_) {
      for (const Wake& w : answered) report_(w);
    }
  }
}

}  // namespace quillmere::wakeconfirm
