// A fleet of agents on a virtual clock, through the two moments when a
// fleet acts as one: a broker outage that cuts every agent off at once, and
// every computer powered on within the same minute. Each agent follows the
// schedule functions the daemon itself calls (transport::ReconnectDelay,
// agent::periodicDelay, agent::firstRefreshCheckDelay and
// agent::needsCredentialRefresh), beside the schedule that shipped before
// them: fixed waits, and a reconnection back-off doubling from 1 s in step.
// Prints each figure side by side; never fails on one. Run through
// scripts/bench.
//
// The broker and the cloud answer every request they get (no capacity
// limit), a refused connection fails at once, and a renewed token is good
// for longer than the day simulated.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/refresh.h"
#include "agent/schedule.h"
#include "base/rand.h"
#include "stats.h"
#include "transport/backoff.h"
#include "transport/iotcore.h"
#include "transport/session.h"

namespace quillmere::bench {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Ns = nanoseconds;

struct Options {
  int agents = 100'000;
  uint64_t seed = 1;
  std::chrono::seconds outage = 600s;
  // How long after the first power-on the broker becomes reachable, in the
  // power-on scenario's second run.
  std::chrono::seconds lateBroker = 300s;
};

// Events per bucket of virtual time.
class Histogram {
 public:
  explicit Histogram(Ns bucket) : bucket_(bucket) {}
  void Add(Ns t) {
    size_t i = static_cast<size_t>(std::max<int64_t>(0, t / bucket_));
    if (i >= counts_.size()) counts_.resize(i + 1);
    ++counts_[i];
    ++total_;
  }
  int64_t Peak() const {
    return counts_.empty() ? 0 : *std::max_element(counts_.begin(), counts_.end());
  }
  int64_t Total() const { return total_; }

 private:
  Ns bucket_;
  std::vector<int64_t> counts_;
  int64_t total_ = 0;
};

std::string Count(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Seconds(Ns d) {
  return fmt::format("{:.0f} s", std::chrono::duration<double>(d).count());
}

// A row with the old schedule as the baseline; `limit` is the highest
// acceptable ratio, 0 for a figure without a goal.
Row Compare(std::string what, double jittered, double old, std::string shownNew,
            std::string shownOld, double limit = 0) {
  double ratio = old > 0 ? jittered / old : 0;
  Row r{std::move(what),
        std::move(shownNew),
        std::move(shownOld),
        fmt::format("{:.3f}", ratio),
        "",
        ""};
  if (limit > 0) {
    r.target = fmt::format("<= {:.2f}", limit);
    r.verdict = ratio <= limit ? "ok" : "MISSED";
  }
  return r;
}

// ---- A broker outage: every agent loses its connection at t = 0 ----

struct OutageRun {
  Histogram attempts{1s};     // every connection attempt, failed or not
  Histogram reconnects{1s};   // the ones that found the broker back
  std::vector<double> after;  // per agent: seconds from recovery to reconnection
};

// `delay(attempt)` is the wait before reconnection attempt number `attempt`.
template <class Delay>
OutageRun Outage(const Options& o, Delay delay) {
  OutageRun run;
  run.after.reserve(o.agents);
  for (int i = 0; i < o.agents; ++i) {
    Ns t{};
    for (int attempt = 0;; ++attempt) {
      t += delay(attempt);
      run.attempts.Add(t);
      if (t >= o.outage) {
        run.reconnects.Add(t);
        run.after.push_back(std::chrono::duration<double>(t - o.outage).count());
        break;
      }
    }
  }
  return run;
}

void OutageTable(const Options& o) {
  const transport::Timing timing;  // what the agent ships with
  base::Rand rand(o.seed);
  OutageRun old = Outage(o, [](int attempt) {
    return transport::ReconnectWindow(1s, 10min, attempt);  // the old back-off: no draw
  });
  OutageRun jittered = Outage(o, [&](int attempt) {
    return transport::ReconnectDelay(timing.reconnect_initial, timing.reconnect_max, attempt, rand);
  });
  double oldWorst = Quantile(old.after, 1), newWorst = Quantile(jittered.after, 1);
  double oldMedian = Median(old.after), newMedian = Median(jittered.after);

  std::printf("== Broker outage of %s: %s agents cut off at the same instant ==\n",
              Seconds(o.outage).c_str(), Count(o.agents).c_str());
  std::printf(
      "reconnection back-off: old doubles from 1 s in step; new draws from a window "
      "doubling from %s, both capped at %s\n\n",
      Seconds(timing.reconnect_initial).c_str(), Seconds(timing.reconnect_max).c_str());
  std::vector<Row> rows;
  auto counted = [](const Histogram& h) { return static_cast<double>(h.Peak()); };
  rows.push_back(Compare("peak connection attempts/s", counted(jittered.attempts),
                         counted(old.attempts), Count(jittered.attempts.Peak()),
                         Count(old.attempts.Peak()), 0.1));
  rows.push_back(Compare("peak reconnections/s once the broker is back",
                         counted(jittered.reconnects), counted(old.reconnects),
                         Count(jittered.reconnects.Peak()), Count(old.reconnects.Peak()), 0.1));
  rows.push_back(Compare("total attempts until all connected",
                         static_cast<double>(jittered.attempts.Total()),
                         static_cast<double>(old.attempts.Total()),
                         Count(jittered.attempts.Total()), Count(old.attempts.Total())));
  rows.push_back(Compare("worst time to reconnect after recovery", newWorst, oldWorst,
                         fmt::format("{:.0f} s", newWorst), fmt::format("{:.0f} s", oldWorst), 2));
  rows.push_back(Compare("median time to reconnect after recovery", newMedian, oldMedian,
                         fmt::format("{:.0f} s", newMedian), fmt::format("{:.0f} s", oldMedian)));
  PrintTable(rows, {"what", "jitter", "old", "ratio", "goal", "verdict"});
}

// ---- Every computer powered on within the same minute ----

// Where each agent's token stands at power-on.
struct TokenCase {
  const char* name;
  Ns dueAfterPowerOn;  // negative: already due
};

const base::WallTime kPowerOn = base::FromUnixSeconds(1'900'000'000);

config::Config BindingDueAfter(Ns dueAfter) {
  config::Config c;
  c.ApiBase = "https://agent-api.example";
  // Due once 14 days or less remain.
  c.IotTokenExpiresAt = base::UnixSeconds(
      kPowerOn + std::chrono::duration_cast<std::chrono::system_clock::duration>(dueAfter) +
      std::chrono::hours(24 * 14));
  return c;
}

struct PowerOnRun {
  Histogram attempts{1s};
  Histogram refreshes{1min};
};

// One agent started at `boot` with the broker reachable from `brokerUp`:
// the refresh check at start (after `startWait`), connection attempts
// `retry()` apart, then refresh checks `period()` apart until the day ends.
template <class StartWait, class Retry, class Period>
void Agent(Ns boot, Ns brokerUp, const config::Config& binding, StartWait startWait, Retry retry,
           Period period, PowerOnRun& run) {
  const Ns day = 24h;
  bool renewed = false;
  auto check = [&](Ns t) {
    if (renewed || t > day) return;
    if (agent::needsCredentialRefresh(
            binding,
            kPowerOn + std::chrono::duration_cast<std::chrono::system_clock::duration>(t))) {
      run.refreshes.Add(t);
      renewed = true;  // the new token is good for longer than the day
    }
  };
  Ns t =
      boot +
      startWait(binding,
                kPowerOn + std::chrono::duration_cast<std::chrono::system_clock::duration>(boot));
  check(t);
  for (;;) {
    run.attempts.Add(t);
    if (t >= brokerUp) break;
    t += retry();
  }
  while (t <= day && !renewed) {
    t += period();
    check(t);
  }
}

template <class StartWait, class Retry, class Period>
PowerOnRun PowerOn(const Options& o, Ns brokerUp, const config::Config& binding,
                   StartWait startWait, Retry retry, Period period) {
  PowerOnRun run;
  base::Rand boots(o.seed + 1);  // the same power-on times for both schedules
  for (int i = 0; i < o.agents; ++i) {
    Ns boot = base::UniformUpTo(59'999ms, boots);
    Agent(boot, brokerUp, binding, startWait, retry, period, run);
  }
  return run;
}

void PowerOnTable(const Options& o) {
  base::Rand rand(o.seed);
  auto oldStart = [](const config::Config&, base::WallTime) { return Ns{}; };
  auto oldRetry = [] { return Ns(agent::kConnectRetry); };
  auto oldPeriod = [] { return Ns(agent::kRefreshCheckPeriod); };
  auto newStart = [&](const config::Config& b, base::WallTime now) {
    return agent::firstRefreshCheckDelay(b, now, agent::kFirstRefreshWindow, rand);
  };
  auto newRetry = [&] { return agent::periodicDelay(agent::kConnectRetry, rand); };
  auto newPeriod = [&] { return agent::periodicDelay(agent::kRefreshCheckPeriod, rand); };

  std::printf("\n== %s computers powered on within the same minute ==\n", Count(o.agents).c_str());
  std::printf(
      "old: refresh check at start and every 12 h, connection retry every 30 s; new: the "
      "first check within a minute, then 12 h and 30 s plus up to a tenth\n\n");
  std::vector<Row> rows;
  const TokenCase notDue{"", 30 * 24h};
  for (Ns up : {Ns{}, Ns(o.lateBroker)}) {
    config::Config binding = BindingDueAfter(notDue.dueAfterPowerOn);
    PowerOnRun old = PowerOn(o, up, binding, oldStart, oldRetry, oldPeriod);
    PowerOnRun jittered = PowerOn(o, up, binding, newStart, newRetry, newPeriod);
    std::string when = up == Ns{} ? "broker up at once" : "broker up after " + Seconds(up);
    rows.push_back(Compare(when + ": peak connection attempts/s",
                           static_cast<double>(jittered.attempts.Peak()),
                           static_cast<double>(old.attempts.Peak()),
                           Count(jittered.attempts.Peak()), Count(old.attempts.Peak())));
    rows.push_back(Compare(when + ": total attempts until all connected",
                           static_cast<double>(jittered.attempts.Total()),
                           static_cast<double>(old.attempts.Total()),
                           Count(jittered.attempts.Total()), Count(old.attempts.Total())));
  }
  for (const TokenCase& c : {TokenCase{"tokens due at power-on", -1h},
                             TokenCase{"tokens coming due 6 h after power-on", 6h}}) {
    config::Config binding = BindingDueAfter(c.dueAfterPowerOn);
    PowerOnRun old = PowerOn(o, Ns{}, binding, oldStart, oldRetry, oldPeriod);
    PowerOnRun jittered = PowerOn(o, Ns{}, binding, newStart, newRetry, newPeriod);
    rows.push_back(Compare(std::string(c.name) + ": peak refresh requests/min in 24 h",
                           static_cast<double>(jittered.refreshes.Peak()),
                           static_cast<double>(old.refreshes.Peak()),
                           Count(jittered.refreshes.Peak()), Count(old.refreshes.Peak())));
  }
  PrintTable(rows, {"what", "jitter", "old", "ratio", "goal", "verdict"});
}

// ---- Brokers that accept the agent and then drop it ----

// The rule that shipped before transport::Backoff: every accepted
// connection started the window again.
class OldRule {
 public:
  using Clock = transport::Backoff::Clock;
  explicit OldRule(transport::Backoff::Timing t) : t_(t) {}
  void Accepted(Clock::time_point) { attempt_ = 0; }
  bool Ended(Clock::time_point, transport::Backoff::End) { return false; }
  Clock::duration NextDelay(base::Rand& rand) {
    return transport::ReconnectDelay(t_.initial, t_.max, attempt_++, rand);
  }

 private:
  transport::Backoff::Timing t_;
  int attempt_ = 0;
};

// One agent whose every connection the broker drops at once (a publication
// its policy refuses): connections within `span`.
template <class Rule>
int64_t DroppedAtOnce(const transport::Backoff::Timing& t, Ns span, base::Rand& rand) {
  Rule rule(t);
  const transport::Backoff::Clock::time_point t0{};
  int64_t n = 0;
  for (Ns now{}; now < span; ++n) {
    rule.Accepted(t0 + now);
    rule.Ended(t0 + now, transport::Backoff::End::kDropped);
    now += rule.NextDelay(rand);
  }
  return n;
}

// Two agents on one binding; the broker gives the session to the newest
// connection. Connections of the pair after `settle`, within `span`.
template <class Rule>
int64_t ClonePair(const transport::Backoff::Timing& t, Ns settle, Ns span, base::Rand& rand) {
  const transport::Backoff::Clock::time_point t0{};
  Rule rules[2] = {Rule(t), Rule(t)};
  std::optional<Ns> next[2] = {std::nullopt, Ns(1s)};
  rules[0].Accepted(t0);
  int holder = 0;
  int64_t n = 0;
  for (;;) {
    int who = !next[0] || (next[1] && *next[1] < *next[0]) ? 1 : 0;
    Ns now = *next[who];
    if (now > span) return n;
    next[who].reset();
    rules[who].Accepted(t0 + now);
    if (now > settle) ++n;
    if (holder != who) {
      rules[holder].Ended(t0 + now, transport::Backoff::End::kDropped);
      next[holder] = now + rules[holder].NextDelay(rand);
    }
    holder = who;
  }
}

void DroppedTable(const Options& o) {
  const transport::Timing timing;
  const transport::Backoff::Timing t{timing.reconnect_initial, timing.reconnect_max,
                                     timing.proven_after};
  const int agents = std::min(o.agents, 10'000);
  base::Rand rand(o.seed);
  std::printf("\n== Brokers that accept the agent and then drop it (%s agents or pairs) ==\n",
              Count(agents).c_str());
  std::printf(
      "old: every accepted connection starts the reconnection window again; new: only one "
      "that lasted %s, and a session dropped three times in a row waits longer\n\n",
      Seconds(timing.proven_after).c_str());
  std::vector<Row> rows;
  auto mean = [&](auto one) {
    double sum = 0;
    for (int i = 0; i < agents; ++i) sum += static_cast<double>(one());
    return sum / agents;
  };
  auto shown = [](double v) { return fmt::format("{:.1f}", v); };
  for (auto [span, name] : {std::pair{Ns(1h), "hour"}, std::pair{Ns(24h), "24 h"}}) {
    double oldN = mean([&] { return DroppedAtOnce<OldRule>(t, span, rand); });
    double newN = mean([&] { return DroppedAtOnce<transport::Backoff>(t, span, rand); });
    rows.push_back(Compare(std::string("accepted then dropped: connections in the first ") + name,
                           newN, oldN, shown(newN), shown(oldN)));
  }
  double oldPair = mean([&] { return ClonePair<OldRule>(t, 3min, 10min, rand); });
  double newPair = mean([&] { return ClonePair<transport::Backoff>(t, 3min, 10min, rand); });
  rows.push_back(Compare("two agents on one binding: connections in minutes 3-10", newPair, oldPair,
                         shown(newPair), shown(oldPair)));
  double oldDay = mean([&] { return ClonePair<OldRule>(t, 0min, 24h, rand); });
  double newDay = mean([&] { return ClonePair<transport::Backoff>(t, 0min, 24h, rand); });
  rows.push_back(Compare("two agents on one binding: connections in 24 h", newDay, oldDay,
                         shown(newDay), shown(oldDay)));
  PrintTable(rows, {"what", "new", "old", "ratio", "goal", "verdict"});
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string(name) + "=";
      return a.rfind(prefix, 0) == 0 ? a.c_str() + prefix.size() : nullptr;
    };
    if (const char* v = value("--agents")) {
      o.agents = std::atoi(v);
    } else if (const char* v = value("--seed")) {
      o.seed = std::strtoull(v, nullptr, 10);
    } else if (const char* v = value("--outage-seconds")) {
      o.outage = std::chrono::seconds(std::atoi(v));
    } else if (const char* v = value("--late-broker-seconds")) {
      o.lateBroker = std::chrono::seconds(std::atoi(v));
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  if (o.agents < 1) throw std::runtime_error("--agents must be at least 1");
  return o;
}

}  // namespace
}  // namespace quillmere::bench

int main(int argc, char** argv) {
  try {
    quillmere::bench::Options o = quillmere::bench::ParseOptions(argc, argv);
    quillmere::bench::OutageTable(o);
    quillmere::bench::PowerOnTable(o);
    quillmere::bench::DroppedTable(o);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fleet: %s\n", e.what());
    return 1;
  }
}
