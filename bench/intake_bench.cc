// Command intake under load: 10,000 distinct valid wake commands within one
// minute through agent::handleMessage, the replay filter filling as they
// come. The figure that matters is whether the last thousand cost what the
// first thousand did. Sending is replaced (no socket), so this is the
// agent's own work: decoding, checks, signature, replay map, events.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/logger.h"
#include "base/text.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono;

constexpr int kCommands = 10000;
constexpr int kChunk = 1000;
constexpr int64_t kNow = 1700000000;
constexpr char kKey[] = "bench-signing-key";

std::vector<std::string> SignedPayloads() {
  std::vector<std::string> out;
  out.reserve(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    command c{"wake",     fmt::format("cmd-{:06d}", i),
              "ep-other", "AA:BB:CC:DD:EE:FF",
              kNow + 120, "thing-bench",
              ""};
    c.Sig = base::HexEncode(base::HmacSha256(kKey, canonicalCommand(c)));
    out.push_back(fmt::format(R"({{"action":"{}","command_id":"{}","endpoint_id":"{}",)"
                              R"("target_mac":"{}","expires_at":{},"thing_name":"{}","sig":"{}"}})",
                              c.Action, c.CommandID, c.EndpointID, c.TargetMAC, c.ExpiresAt,
                              c.ThingName, c.Sig));
  }
  return out;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_IntakeTenThousand(benchmark::State& state) {
  static const std::vector<std::string> payloads = SignedPayloads();
  Operations o;
  o.relaySubnets = [] { return base::Result<std::vector<std::string>>({"10.77.0.0/24"}); };
  o.wakeSender = [](std::string_view, const std::vector<std::string>&, bool,
                    const wol::SendOptions&) {
    wol::Result r;
    r.Sent.push_back("10.77.0.255:9");
    return std::pair<wol::Result, base::Error>{std::move(r), {}};
  };
  ScopedOperations guard(o);
  base::NopLogger log;
  size_t published = 0;
  double first = 0, last = 0;
  for (auto _ : state) {
    agent a(log);
    // 10,000 commands spread over 50 s: all of them stay inside the 60 s
    // replay window, so the map only grows.
    base::WallTime clock = base::FromUnixSeconds(kNow);
    a.now = [&clock] { return clock; };
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-bench";
    cfg.EndpointID = "ep-bench";
    cfg.IotToken = base::Secret("tok");
    cfg.CommandSigningKey = base::Secret(kKey);
    a.setRuntimeBinding(cfg, base::Secret(kKey));
    a.setEventPublisher([&published](std::string_view b) {
      published += b.size();
      return base::Error{};
    });
    // Each thousand is timed by this thread's CPU clock: other work on a
    // shared machine preempts the benchmark but is not charged to it.
    std::vector<double> chunks;
    auto wallStart = steady_clock::now();
    for (int i = 0; i < kCommands; i += kChunk) {
      double start = ThreadCpuSeconds();
      for (int j = i; j < i + kChunk; ++j) {
        a.handleMessage(payloads[j]);
        clock += milliseconds(5);
      }
      chunks.push_back(ThreadCpuSeconds() - start);
    }
    state.SetIterationTime(duration<double>(steady_clock::now() - wallStart).count());
    first = chunks.front() / kChunk;
    last = chunks.back() / kChunk;
  }
  benchmark::DoNotOptimize(published);
  state.counters["first1k_cpu_us"] = first * 1e6;
  state.counters["last1k_cpu_us"] = last * 1e6;
  state.counters["last_over_first"] = last / first;
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_IntakeTenThousand)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::agent

BENCHMARK_MAIN();
