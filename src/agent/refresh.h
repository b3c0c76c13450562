// Credential refresh: before the IoT token expires the transport task asks
// the cloud for a new token and signing key. Each attempt is bracketed by the
// store's refresh guard and its result sorted into not sent, ambiguous or
// success, so that the host never trusts credentials the cloud may have
// rotated away.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/secret.h"
#include "base/time.h"
#include "cloud/http_client.h"
#include "config/model.h"

namespace quillmere::agent {

class BindingSource;

// paced: the cloud turned the request away (429 or 503) with a Retry-After,
// asking to be called again later; it acted on nothing, so nothing rotated.
enum class RefreshClass { kNotDue, kNotSent, kAmbiguous, kPaced, kSuccess };

// True when `binding` has an API base and a known expiry no more than 14
// days after `now` (a past expiry is due).
bool needsCredentialRefresh(const config::Config& binding, base::WallTime now);

// True when `binding`'s token has a known expiry that is not after `now`.
bool tokenExpired(const config::Config& binding, base::WallTime now);

struct RefreshAttempt {
  base::Secret token;
  base::Secret key;
  RefreshClass result = RefreshClass::kNotDue;
  base::Error err;
  // paced: the wait the cloud named; nullopt when it could not be read.
  std::optional<std::chrono::seconds> retryAfter{};
};

// POST {ApiBase}/agent/token/refresh with `client`. On success updates
// `binding` in place and returns the new token and key; otherwise the
// inputs unchanged with the class and its error.
RefreshAttempt maybeRefreshCredentials(const cloud::HttpClient& client, config::Config& binding,
                                       const base::Secret& token, const base::Secret& key,
                                       base::WallTime now);

// The refresh request's own client: 10-second limit, redirects not followed.
const cloud::HttpClient& refreshClient();

// Marks `previous` invalid through the manager and logs what came of it.
void markInvalidFor(BindingSource& manager, base::Logger& log, const config::Config& previous);

}  // namespace quillmere::agent
