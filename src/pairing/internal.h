// Pieces shared by the pairing calls; reachable by the module's tests, not
// meant for other modules.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "cloud/http_client.h"

namespace quillmere::pairing {

// Sends `req` with a client that returns a redirect as the final answer and
// reads at most kMaxAnswerBytes of the answer (`req` is set to that limit).
base::Result<cloud::HttpResponse> doWithoutRedirects(const base::Context& ctx,
                                                     const cloud::HttpClient& client,
                                                     cloud::HttpRequest& req);

using SleepHook = std::function<void(std::chrono::nanoseconds)>;

// Waits `d`, or calls `sleep` instead when given; returns the context's
// error if it ended (during the wait, or by the time the hook returns).
base::Error waitForPoll(const base::Context& ctx, std::chrono::nanoseconds d,
                        const SleepHook& sleep);

// `d` plus up to a tenth of it, drawn from the platform's random source.
std::chrono::nanoseconds withJitter(std::chrono::nanoseconds d);

}  // namespace quillmere::pairing
