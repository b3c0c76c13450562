// A wake's confirmation as the agent reports it: one log line per outcome,
// and the optional cloud event with its exact bytes. The probe answers on
// loopback; the neighbour table is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "support/recording_logger.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;

// The agent's clock is pinned here, so the command below stays valid for 30 seconds and each
// expected event's occurred_at is this instant.
constexpr int64_t kNow = 1700000000;
// The same key signs every test command and is set as the agent's runtime signing key, so each
// signature check passes.
constexpr char kKey[] = "signing-key-1";
// kOther differs from this MAC only in its last byte; it stands for another device holding the
// target's address, and the warning prints it in upper case.
constexpr char kMac[] = "02:77:00:00:00:09";
const base::MAC kOther = {0x02, 0x77, 0, 0, 0, 0x0a};

// A port on loopback that accepts connections: the computer, awake.
struct Listener {
  // The port is left at zero, so the kernel picks a free one on loopback; getsockname then reads
  // back which.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  base::UniqueFd fd;
  int port = 0;
};

TEST(WakeConfirmation, OutcomesAreLoggedAndOptionallyPublished) {
  Listener awake;
  struct Case {
    const char* name;
    bool events;                         // "wake_confirmation_events"
    std::optional<base::MAC> neighbour;  // who holds 127.0.0.1 in the table
    bool address;                        // the settings name 127.0.0.1
    bool local;                          // from the command line, not the cloud
    std::string line, event;
  } cases[] = {
      {"confirmed, events on", true, base::ParseMAC(kMac), true, false,
       "Wake confirmado mac=02:77:00:00:00:09 command_id=\"w0\" endereco=127.0.0.1 segundos=0",
       R"({"schema_version":"1","event_type":"agent.wake.confirmed","command_id":"w0",)"
       R"("endpoint_id":"ep-9","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20Z","status":"confirmed",)"
       R"("target_mac":"02:77:00:00:00:09","address":"127.0.0.1","seconds":0})"},
      {"confirmed, events off", false, base::ParseMAC(kMac), true, false,
       "Wake confirmado mac=02:77:00:00:00:09 command_id=\"w1\" endereco=127.0.0.1 segundos=0", ""},
      {"address taken", true, kOther, true, false,
       "WARNING: Wake nao confirmado mac=02:77:00:00:00:09 command_id=\"w2\": endereco 127.0.0.1 "
       "respondido por outro dispositivo 02:77:00:00:00:0A",
       R"({"schema_version":"1","event_type":"agent.wake.address_taken","command_id":"w2",)"
       R"("endpoint_id":"ep-9","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20Z","status":"address_taken",)"
       R"("target_mac":"02:77:00:00:00:09","address":"127.0.0.1"})"},
      {"no address", true, std::nullopt, false, false,
       "WARNING: Wake nao confirmado mac=02:77:00:00:00:09 command_id=\"w3\": nenhum endereco "
       "conhecido para o MAC",
       R"({"schema_version":"1","event_type":"agent.wake.no_address","command_id":"w3",)"
       R"("endpoint_id":"ep-9","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20Z","status":"no_address",)"
       R"("target_mac":"02:77:00:00:00:09"})"},
      {"local wake, events on", true, base::ParseMAC(kMac), true, true,
       "Wake confirmado mac=02:77:00:00:00:09 endereco=127.0.0.1 segundos=0", ""},
  };
  // Numbers the command ids w0, w1 and so on by case index; it also counts the local case, whose
  // log line carries no command_id.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger and agent for each case, so the last log line and the published events belong
    // to this case alone.
    testing::RecordingLogger log;
    agent a(log);
    a.now = [] { return base::FromUnixSeconds(kNow); };
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-1";
    cfg.EndpointID = "ep-1";
    // The expected events carry endpoint_id ep-9 from the command, not the ep-1 set here.
    a.setRuntimeBinding(cfg, base::Secret(kKey));
    std::vector<std::string> events;
    std::mutex mu;
    // Keeps only wake outcome events, dropping those that contain "emitted"; the lock guards the
    // vector against the publisher being called from another thread.
    a.setEventPublisher([&](std::string_view b) {
      std::lock_guard g(mu);
      if (b.find("agent.wake.") != std::string_view::npos &&
          b.find("emitted") == std::string_view::npos)
        events.emplace_back(b);
      return base::Error{};
    });
    wakeconfirm::Hooks hooks;
    hooks.interval = 20ms;
    hooks.neighbours = [&] {
      std::vector<netdiscovery::Neighbour> table;
      if (c.neighbour) table.push_back({1, {127, 0, 0, 1}, *c.neighbour, NUD_REACHABLE});
      return base::Result<std::vector<netdiscovery::Neighbour>>(table);
    };
    a.enableWakeConfirmation(hooks);
    // A short window keeps each case brief, well inside the 3 s wait below.
    a.wakeWindow = 200ms;

    settings::Settings s = settings::Defaults();
    s.WakeConfirmationEvents = c.events;
    // Without this entry the settings name no address, so the "no address" case has neither a
    // setting nor a table entry to find one.
    if (c.address) {
      settings::WakeTarget t;
      t.Address = {127, 0, 0, 1};
      t.ProbePort = awake.port;
      s.WakeTargets[kMac] = t;
    }
    Operations o;
    o.settingsLoader = [&] { return base::Result<settings::Settings>(s); };
    o.relaySubnets = [] { return base::Result<std::vector<std::string>>({"10.1.0.0/24"}); };
    o.wakeSender = [](std::string_view, const std::vector<std::string>&, bool,
                      const wol::SendOptions&) {
      wol::Result r;
      r.Sent = {"10.1.0.255:9"};
      return std::pair{r, base::Error{}};
    };
    // The settings and sender swapped in above are restored when the guard goes out of scope at
    // the end of each case.
    ScopedOperations guard(o);

    uint64_t id;
    if (c.local) {
      auto w = a.localWake(kMac);
      ASSERT_TRUE(w.ok());
      id = w->id;
    } else {
      // expires_at is 30 seconds past the pinned clock, so the command has not expired; the
      // signature is HMAC-SHA256 over its canonical form.
      command cmd{"wake", fmt::format("w{}", n), "ep-9", kMac, kNow + 30, "thing-1", ""};
      cmd.Sig = base::HexEncode(base::HmacSha256(kKey, canonicalCommand(cmd)));
      a.handleMessage(nlohmann::json({{"action", cmd.Action},
                                      {"command_id", cmd.CommandID},
                                      {"endpoint_id", cmd.EndpointID},
                                      {"target_mac", cmd.TargetMAC},
                                      {"expires_at", cmd.ExpiresAt},
                                      {"thing_name", cmd.ThingName},
                                      {"sig", cmd.Sig}})
                          .dump());
      // A fresh agent tracks only this command's wake, so exactly one recent entry is expected.
      ASSERT_EQ(a.wakeTracker()->Recent().size(), 1u);
      id = a.wakeTracker()->Recent()[0].id;
    }
    ++n;
    // Await gives up after 3 s; cancel is called once it returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
    auto done = a.wakeTracker()->Await(ctx, id);
    cancel();
    ASSERT_TRUE(done.ok() && *done);
    a.wakeTracker()->Stop();  // the report has been made once the thread is gone
    // The outcome is the last line logged, after the send's own lines.
    EXPECT_EQ(log.lines().back(), c.line);
    std::lock_guard g(mu);
    // With events off, or for a local wake even with events on, nothing is published.
    EXPECT_EQ(events,
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
  }
}

}  // namespace
}  // namespace quillmere::agent
