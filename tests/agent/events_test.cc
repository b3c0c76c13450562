// Events: the exact bytes of each family, when they are dropped, and the
// heartbeat's timing.
#include <gtest/gtest.h>

#include "agent/runtime.h"
#include "support/recording_logger.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono;

// Fixture with a fake clock and a recording publisher; both go through mu because the heartbeat
// test publishes from its own thread while the test body reads events.
class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : a(log) {
    a.now = [this] {
      std::lock_guard g(mu);
      return clock;
    };
    // Every publish is recorded even when it fails; it returns whatever fail holds at that moment,
    // so setting fail makes each later publish report that error.
    a.setEventPublisher([this](std::string_view b) {
      std::lock_guard g(mu);
      events.emplace_back(b);
      return fail;
    });
  }
  // A full binding with endpoint, thing name, token and signing key; health and consent events are
  // held back until one is set, as the tests below show.
  void Bind() {
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-1";
    cfg.EndpointID = "ep-1";
    cfg.IotToken = base::Secret("tok");
    cfg.CommandSigningKey = base::Secret("key");
    a.setRuntimeBinding(cfg, base::Secret("key"));
  }
  std::vector<std::string> Events() {
    std::lock_guard g(mu);
    return events;
  }

  std::mutex mu;
  testing::RecordingLogger log;
  agent a;
  // 1700000000 s plus 123456789 ns is rendered as occurred_at "2023-11-14T22:13:20.123456789Z",
  // with all nine fractional digits kept.
  base::WallTime clock = base::FromUnixSeconds(1700000000) + nanoseconds(123456789);
  std::vector<std::string> events;
  base::Error fail;
};

// The wake event names the endpoint its command named (ep-other), while the shutdown event names
// the bound ep-1 whatever the command said; an empty reason and a zero count leave their members
// out.
TEST_F(EventsTest, CommandEventsNameTheWokenEndpoint) {
  Bind();
  a.publishCommandEventWith("agent.wake.emitted", "emitted", "", 2,
                            {"wake", "c-1", "ep-other", "aa", 0, "thing-1", "sig"});
  a.publishCommandEventWith("agent.shutdown.failed", "failed", "exec_error", 0,
                            {"shutdown", "c-2", "ep-other", "", 0, "thing-1", "sig"});
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                R"({"schema_version":"1","event_type":"agent.wake.emitted","command_id":"c-1",)"
                R"("endpoint_id":"ep-other","thing_name":"thing-1","action":"wake",)"
                R"("occurred_at":"2023-11-14T22:13:20.123456789Z","status":"emitted",)"
                R"("broadcast_count":2})",
                R"({"schema_version":"1","event_type":"agent.shutdown.failed","command_id":"c-2",)"
                R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"shutdown",)"
                R"("occurred_at":"2023-11-14T22:13:20.123456789Z","status":"failed",)"
                R"("reason":"exec_error"})",
            }));
}

TEST_F(EventsTest, HealthEventsCarryVersionAndUptime) {
  a.publishHealthEvent("agent.health.connected", "connected", "");  // no binding: nothing
  EXPECT_TRUE(Events().empty());
  Bind();
  a.startedAt = clock - milliseconds(999);  // under a second: no uptime member
  a.publishHealthEvent("agent.health.connected", "connected", "");
  // 61.5 s is written as uptime_seconds 61: the fraction is dropped.
  a.startedAt = clock - milliseconds(61500);
  a.publishHealthEvent("agent.health.heartbeat", "ok", "");
  a.startedAt = clock + seconds(5);  // clock stepped back: never negative
  a.publishHealthEvent("agent.health.heartbeat", "ok", "");
  const std::string head = R"({"schema_version":"1","event_type":"agent.health.)";
  const std::string ids =
      R"("endpoint_id":"ep-1","thing_name":"thing-1","occurred_at":"2023-11-14T22:13:20.123456789Z",)";
  // The first and third events lack uptime_seconds, so a start under a second ago and a start in
  // the future both leave the member out rather than writing zero or a negative number.
  EXPECT_EQ(
      Events(),
      (std::vector<std::string>{
          head + R"(connected",)" + ids +
              R"("status":"connected","agent_version":"0.1.1","agent_platform":"linux"})",
          head + R"(heartbeat",)" + ids +
              R"("status":"ok","agent_version":"0.1.1","agent_platform":"linux","uptime_seconds":61})",
          head + R"(heartbeat",)" + ids +
              R"("status":"ok","agent_version":"0.1.1","agent_platform":"linux"})",
      }));
}

TEST_F(EventsTest, ConsentEventWritesFalseAndNeedsCredentials) {
  // Sent before any binding, so it is dropped.
  a.publishDiagnosticsConsentEvent(false, "app_settings");
  config::Config partial;
  partial.ThingName = "thing-1";
  partial.EndpointID = "ep-1";
  // A binding with thing and endpoint but without token or signing key still suppresses the
  // consent event.
  a.setRuntimeBinding(partial, base::Secret());
  a.publishDiagnosticsConsentEvent(true, "app_settings");
  EXPECT_TRUE(Events().empty());
  Bind();
  a.publishDiagnosticsConsentEvent(false, "app_settings");
  // false is written as a JSON boolean rather than omitted, and consent_source carries the
  // caller's text unchanged.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"({"schema_version":"1","event_type":"diagnostics.consent.updated",)"
                          R"("endpoint_id":"ep-1","thing_name":"thing-1",)"
                          R"("occurred_at":"2023-11-14T22:13:20.123456789Z","status":"updated",)"
                          R"("diagnostics_enabled":false,"consent_source":"app_settings"})"}));
}

TEST_F(EventsTest, PublicationFailuresAreLoggedAndAbsentPublisherIsSilent) {
  Bind();
  // From here on, each publish returns this error.
  fail = base::Error::New("transport: cliente MQTT desconectado");
  a.publishCommandEventWith("agent.command.received", "received", "", 0, {});
  a.publishHealthEvent("agent.health.heartbeat", "ok", "");
  a.publishDiagnosticsConsentEvent(true, "app_settings");
  // Each event family logs its own warning with the publisher's error appended, one line per
  // failed publish.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARNING: Falha ao publicar evento do agente (best-effort): transport: cliente "
                "MQTT desconectado",
                "WARNING: Falha ao publicar evento de saude do agente (best-effort): transport: "
                "cliente MQTT desconectado",
                "WARNING: Falha ao publicar evento de consentimento (best-effort): transport: "
                "cliente MQTT desconectado"}));
  log.clear();
  // With no publisher, events are dropped without any log line, unlike with a failing publisher.
  a.setEventPublisher(nullptr);
  a.publishCommandEventWith("agent.command.received", "received", "", 0, {});
  a.publishHealthEvent("agent.health.heartbeat", "ok", "");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventsTest, HeartbeatWaitsAFullPeriodAndStops) {
  Bind();
  // With a 100 ms period, ticks at 100, 200 and 300 ms fall within the roughly 350 ms before stop;
  // the bounds of 2 to 4 leave room for scheduling delay.
  a.heartbeatInterval = milliseconds(100);
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  auto start = steady_clock::now();
  std::jthread hb = a.startHealthHeartbeat(ctx);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Events().empty());  // not at once
  std::this_thread::sleep_for(milliseconds(300));
  // After cancellation, join must return promptly; the 2 s bound below would fail if the thread
  // kept waiting out its period.
  stop();
  hb.join();
  EXPECT_LT(steady_clock::now() - start, seconds(2));
  size_t n = Events().size();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 4u);
  // This thread publishes only heartbeat events; no connected event goes out when it starts.
  for (const auto& e : Events()) EXPECT_NE(e.find("\"agent.health.heartbeat\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere::agent
