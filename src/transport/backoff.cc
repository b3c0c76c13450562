/*
 * Carries out the policy the header describes. Accepted stamps when a connection began, and Ended
 * or Settle judge how long it lived. NextDelay draws each wait from attempt_ and advances it by
 * one.
 */
#include "transport/backoff.h"

#include <algorithm>

#include "transport/session.h"

namespace quillmere::transport {

void Backoff::Accepted(Clock::time_point now) { accepted_at_ = now; }

void Backoff::ClearContest() {
  contested_ = false;
  dropped_run_ = 0;
  attempt_ = 0;
}

bool Backoff::Ended(Clock::time_point now, End how) {
  if (!accepted_at_) return false;
  // Taking the stamp out means a second Ended without a new Accepted returns false and changes
  // nothing.
  Clock::duration lived = now - *std::exchange(accepted_at_, std::nullopt);
  if (lived >= settled()) {
    bool was = contested_;
    ClearContest();
    return was;
  }
  // Only an uncontested session restarts the window early; while contested, only outliving
  // settled() resets attempt_.
  if (!contested_ && lived >= t_.proven_after) attempt_ = 0;
  dropped_run_ = how == End::kDropped ? dropped_run_ + 1 : 0;
  // A kOurs or kUnanswered end resets the run, so the contest needs three kDropped ends in a row.
  if (contested_ || dropped_run_ < kContestLosses) return false;
  contested_ = true;
  attempt_ = std::max(attempt_, kContestFloorAttempts);
  return true;
}

Clock::duration Backoff::NextDelay(base::Rand& rand) {
  Clock::duration window = ReconnectWindow(t_.initial, t_.max, attempt_++);
  if (!contested_)
    return std::chrono::duration_cast<Clock::duration>(base::UniformUpTo(window, rand));
  // Contested waits fall in the upper half of the window: a 40s window gives a wait between 20s
  // and 40s.
  Clock::duration half = window / 2;
  return half + std::chrono::duration_cast<Clock::duration>(base::UniformUpTo(window - half, rand));
}

bool Backoff::Settle(Clock::time_point now) {
  if (!contested_ || !accepted_at_ || now - *accepted_at_ < settled()) return false;
  ClearContest();
  return true;
}

}  // namespace quillmere::transport
