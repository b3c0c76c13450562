// When the daemon's retries and periodic checks come due. Each wait is a
// nominal period with a random spread on top (never below it), so that
// computers started together, or cut off from the cloud together, drift
// apart instead of calling it at the same instant for ever after. The fleet
// simulation in bench/ drives these same functions.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/rand.h"
#include "base/time.h"
#include "config/model.h"

namespace quillmere::agent {

// Between failed first connections of a transport task.
inline constexpr std::chrono::seconds kConnectRetry{30};
// Between refresh checks while connected.
inline constexpr std::chrono::hours kRefreshCheckPeriod{12};
// Between retries of a revocation still owed to the cloud.
inline constexpr std::chrono::hours kRevokeRetryPeriod{6};
// The first refresh check after start comes within this window.
inline constexpr std::chrono::seconds kFirstRefreshWindow{60};
// The shortest wait a cloud's Retry-After obtains: one that asks for less,
// or for none, is still not called more than twice a minute.
inline constexpr std::chrono::seconds kMinPacedWait{30};

// The wait of a periodic schedule: `period` plus up to a tenth of it.
std::chrono::nanoseconds periodicDelay(std::chrono::nanoseconds period, base::Rand& rand);

// The wait before the refresh check at the start of a transport task, which
// comes before it connects: none when the token is not due (the check asks
// nothing of the cloud) or already expired (it could not connect anyway),
// else a uniform draw from [0, window].
std::chrono::nanoseconds firstRefreshCheckDelay(const config::Config& binding, base::WallTime now,
                                                std::chrono::nanoseconds window, base::Rand& rand);

// The wait after the cloud answered "come back after `retryAfter`": at least
// that long (and at least kMinPacedWait), spread like a period, and never
// beyond what `period` itself would wait.
std::chrono::nanoseconds pacedDelay(std::chrono::nanoseconds retryAfter,
                                    std::chrono::nanoseconds period, base::Rand& rand);

// The wait before the next pending-revocation retry, after an attempt that
// ended with `err`: the cloud's Retry-After when it gave one, else the
// period.
std::chrono::nanoseconds revokeRetryDelay(const base::Error& err, base::Rand& rand);

}  // namespace quillmere::agent
