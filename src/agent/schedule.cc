/*
 * Turns the header's periods into concrete waits, each spread by periodicDelay; a cloud
 * Retry-After is clamped between kMinPacedWait and the period.
 */
#include "agent/schedule.h"

#include <algorithm>

#include "agent/refresh.h"
#include "cloud/http_client.h"

namespace quillmere::agent {

using std::chrono::nanoseconds;

nanoseconds periodicDelay(nanoseconds period, base::Rand& rand) {
  return base::WithSpread(period, rand);
}

nanoseconds firstRefreshCheckDelay(const config::Config& binding, base::WallTime now,
                                   nanoseconds window, base::Rand& rand) {
  if (!needsCredentialRefresh(binding, now) || tokenExpired(binding, now)) {
    return nanoseconds::zero();
  }
  return base::UniformUpTo(window, rand);
}

nanoseconds pacedDelay(nanoseconds retryAfter, nanoseconds period, base::Rand& rand) {
  // Example: period 6 h, retryAfter 5 s gives 30 s; retryAfter 10 h gives 6 h. min keeps the floor
  // no higher than the period, so clamp always has a valid range.
  nanoseconds floor = std::min<nanoseconds>(kMinPacedWait, period);
  return periodicDelay(std::clamp(retryAfter, floor, period), rand);
}

nanoseconds revokeRetryDelay(const base::Error& err, base::Rand& rand) {
  if (auto after = cloud::RetryAfterOf(err)) return pacedDelay(*after, kRevokeRetryPeriod, rand);
  return periodicDelay(kRevokeRetryPeriod, rand);
}

}  // namespace quillmere::agent
