// When a session that lost its broker tries again, and whether another
// client keeps taking the session from it.
//
// Reconnection waits are drawn from a window that doubles from `initial`
// to `max` with every attempt. Only a connection that proved itself starts
// the window again: one that lived `proven_after`. A broker that accepts the
// connection and drops it at once (a publication its policy refuses, a
// session taken over) is therefore not called every few seconds for ever.
//
// Another client with the same client id (a cloned disk, a restored backup
// on a second computer) takes the session at each of its connections, so
// every connection ends long before it could settle. After kContestLosses
// such losses in a row the session counts as contested: both clients then
// stay away for at least kContestFloorAttempts doublings of the window and
// for at least half of each window, so that whichever holds the session
// keeps it for minutes, and only a connection that outlived the longest wait
// (`max` + `proven_after`) resets the window and clears the contest.
#pragma once

#include <chrono>
#include <optional>

#include "base/rand.h"

namespace quillmere::transport {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kContestLosses = 3;
  static constexpr int kContestFloorAttempts = 3;

  struct Timing {
    Clock::duration initial, max, proven_after;
  };
  // How an accepted connection ended.
  enum class End {
    kDropped,     // the broker closed it
    kOurs,        // we closed it (a refused subscription)
    kUnanswered,  // the broker stopped answering: a network fault, not a rival
  };

  explicit Backoff(Timing t) : t_(t) {}

  void Accepted(Clock::time_point now);
  // True when the contest began or ended with this loss.
  bool Ended(Clock::time_point now, End how);
  // A reconnection the broker did not accept: not a rival's doing.
  void Failed() { dropped_run_ = 0; }
  // The wait before the next attempt.
  Clock::duration NextDelay(base::Rand& rand);
  // While connected: true when the contest ended because the connection has
  // now lived long enough.
  bool Settle(Clock::time_point now);
  bool contested() const { return contested_; }

 private:
  Clock::duration settled() const { return t_.max + t_.proven_after; }
  void ClearContest();

  const Timing t_;
  int attempt_ = 0;      // attempts since the window last started again
  int dropped_run_ = 0;  // accepted connections the broker dropped before they settled
  bool contested_ = false;
  std::optional<Clock::time_point> accepted_at_;
};

}  // namespace quillmere::transport
