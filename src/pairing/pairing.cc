/*
 * Implements the pairing client. RequestDeviceCode and PollToken each build a request with the
 * cloud helpers, send it through doWithoutRedirects, turn any status other than the expected one
 * into a pairing Error, and decode the body. PollForApproval calls PollToken in a loop and waits
 * between attempts through waitForPoll and withJitter; it retries only network and decode
 * failures, with a backoff that doubles. A refusal leaves here as a base::Error carrying a
 * "<status> <code>" node in kStatusDomain, and AsError parses that node back into an Error. The
 * jitter is drawn from CurrentPlatform().
 */
#include "pairing/pairing.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "cloud/agent_api.h"
#include "pairing/internal.h"
#include "pairing/platform.h"

namespace quillmere::pairing {

using base::Errorf;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Domain of the node that carries a refusal's status and code, "<status> <code>".
constexpr std::string_view kStatusDomain = "pairing.http_status";

// This floor applies to the caller's interval and to any slow_down interval, and it is where the
// backoff starts when the interval is at the minimum: 5, 10, 20, 30, 30 s.
constexpr nanoseconds kMinInterval = seconds(5);
constexpr nanoseconds kMaxBackoff = seconds(30);

// A poll answer that could not be decoded: retried like a transport failure.
const base::Error errPollDecode = base::Error::New("pairing: poll ilegivel");

// A device code made only of whitespace counts as blank, so it is rejected before any request is
// sent.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Any other status, including "slow_down" and an empty one, returns false, so PollForApproval
// keeps polling.
bool PollResult::IsTerminal() const {
  return Status == "approved" || Status == "access_denied" || Status == "expired_token" ||
         Status == "invalid_grant" || Status == "temporarily_unavailable";
}

std::string Error::Message() const {
  // An empty Code selects the shorter form, for example "pairing: HTTP 502".
  if (!Code.empty()) return fmt::format("pairing: {} (HTTP {})", Code, StatusCode);
  return fmt::format("pairing: HTTP {}", StatusCode);
}

// The status and the code are packed into one coded node. With an empty Code the node reads "403 "
// with a trailing space, and AsError turns that back into status 403 with an empty Code.
base::Error Error::ToError() const {
  return base::Error::Wrap(
      Message(), {base::Error::Coded(fmt::format("{} {}", StatusCode, Code), kStatusDomain)});
}

std::optional<Error> AsError(const base::Error& err) {
  base::Error node = base::FindCoded(err, kStatusDomain);
  // An ok node means that no node in the chain has kStatusDomain.
  if (node.ok()) return std::nullopt;
  const std::string& packed = node.Code();
  size_t space = packed.find(' ');
  Error e;
  // The number is parsed only up to the space. If the text does not parse, StatusCode stays 0. For
  // example, "429 slow_down" gives 429 and "slow_down", and "500" gives 500 with an empty Code.
  std::from_chars(packed.data(), packed.data() + std::min(space, packed.size()), e.StatusCode);
  if (space != std::string::npos) e.Code = packed.substr(space + 1);
  return e;
}

base::Result<cloud::DeviceCodeResponse> RequestDeviceCode(
    const base::Context& ctx, const cloud::HttpClient& client, std::string_view apiBase,
    std::string_view agentPlatform, std::string_view agentVersion, std::string_view deviceLabel,
    std::string_view locale, const std::vector<cloud::NetworkInterface>& interfaces) {
  auto req = cloud::DeviceCodeRequest(apiBase, agentPlatform, agentVersion, deviceLabel, locale,
                                      interfaces);
  if (!req.ok()) return req.error();
  auto resp = doWithoutRedirects(ctx, client, *req);
  if (!resp.ok()) {
    if (base::Is(resp.error(), cloud::ErrReadingAnswer)) {
      return Errorf("ler resposta de pairing: {}", resp.error());
    }
    return Errorf("iniciar pairing: {}", resp.error());
  }
  // Every status other than kDeviceCodeCreated becomes an Error, other 2xx codes included, with
  // the refusal code read from the body.
  if (resp->status != cloud::kDeviceCodeCreated) {
    return Error{cloud::RefusalCode(resp->body), resp->status}.ToError();
  }
  return cloud::DecodeDeviceCode(resp->body);
}

base::Result<PollResult> PollToken(const base::Context& ctx, const cloud::HttpClient& client,
                                   std::string_view apiBase, std::string_view deviceCode) {
  if (Blank(deviceCode)) return base::Error::New("device_code vazio");
  auto req = cloud::TokenRequest(apiBase, deviceCode);
  if (!req.ok()) return req.error();
  auto resp = doWithoutRedirects(ctx, client, *req);
  if (!resp.ok()) {
    if (base::Is(resp.error(), cloud::ErrReadingAnswer)) {
      return Errorf("ler poll de pairing: {}", resp.error());
    }
    return Errorf("poll de pairing: {}", resp.error());
  }
  if (resp->status != cloud::kTokenAnswered) {
    return Error{cloud::RefusalCode(resp->body), resp->status}.ToError();
  }

  auto answer = cloud::DecodeToken(resp->body);
  if (!answer.ok()) {
    const base::Error& derr = answer.error();
    // The decode error is wrapped together with errPollDecode so that PollForApproval's base::Is
    // check matches it and retries.
    return base::Error::Wrap(fmt::format("decodificar poll de pairing: {}", derr.Message()),
                             {derr, errPollDecode});
  }

  PollResult r;
  // A non-empty bootstrap_token means approval whatever the error member holds; Interval stays 0.
  if (!answer->bootstrap_token.empty()) {
    r.Status = "approved";
    r.BootstrapToken = std::move(answer->bootstrap_token);
    r.TokenType = std::move(answer->token_type);
    r.ExpiresIn = answer->expires_in;
    return r;
  }
  // Without a token, the status is the error member as received. An empty member gives a
  // non-terminal status, so polling continues.
  r.Status = std::move(answer->error);
  r.Interval = answer->interval;
  return r;
}

base::Result<PollResult> PollForApproval(const base::Context& ctx, const cloud::HttpClient& client,
                                         std::string_view apiBase, std::string_view deviceCode,
                                         nanoseconds interval,
                                         const std::function<void(nanoseconds)>& sleep) {
  // The backoff for failures starts at the raised interval, not at the caller's value.
  interval = std::max(interval, kMinInterval);
  nanoseconds backoff = interval;
  for (;;) {
    // The context is checked before each poll, so once it has ended no further request is sent.
    if (ctx.Done()) return ctx.Err();
    auto r = PollToken(ctx, client, apiBase, deviceCode);
    if (!r.ok()) {
      // Only failures a later poll can overcome are retried; a refusal by
      // the cloud, a blank device code or a bad base would repeat forever.
      if (!cloud::IsNetworkError(r.error()) && !base::Is(r.error(), errPollDecode))
        return r.error();
      if (base::Error werr = waitForPoll(ctx, withJitter(backoff), sleep)) return werr;
      // For example, with an interval of 5 s the waits are 5, 10, 20 and then 30 s; a successful
      // poll resets the backoff.
      backoff = std::min(2 * backoff, kMaxBackoff);
      continue;
    }
    if (r->IsTerminal()) return r;
    nanoseconds next = interval;
    if (r->Status == "slow_down" && r->Interval > 0) {
      next = std::max<nanoseconds>(std::min(seconds(r->Interval), kMaxPollInterval), kMinInterval);
    }
    if (base::Error werr = waitForPoll(ctx, withJitter(next), sleep)) return werr;
    backoff = interval;
    interval = next;
  }
}

base::Error waitForPoll(const base::Context& ctx, nanoseconds d, const SleepHook& sleep) {
  // A hook cannot be interrupted, so the context is checked only after it returns.
  if (sleep) {
    sleep(d);
    return ctx.Err();
  }
  return ctx.Sleep(d);
}

nanoseconds withJitter(nanoseconds d) {
  // For durations under 10 ns the tenth would be zero, so the duration comes back unchanged.
  if (d <= nanoseconds::zero() || d / 10 == nanoseconds::zero()) return d;
  int64_t tenth = (d / 10).count();
  // random_below(tenth + 1) draws from 0 to tenth inclusive: 5 s becomes a value from 5 s to 5.5
  // s.
  return d + nanoseconds(CurrentPlatform().random_below(tenth + 1));
}

}  // namespace quillmere::pairing
