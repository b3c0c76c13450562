// The transport controller against a real TLS broker: one task at a time,
// the session's events and commands, the publisher's lifecycle, and the
// binding problems that end the task.
#include "agent/transport_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/notify.h"
#include "agent/operations.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "support/mosquitto_broker.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "transport/platform.h"
#include "transport/session.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;

class FakeManager : public BindingSource {
 public:
  config::Config cfg;
  config::Config Config() override { return cfg; }
  base::Error ArmRefreshGuard(const config::Config&) override { return {}; }
  base::Error DisarmRefreshGuard(const config::Config&) override { return {}; }
  base::Error PersistRuntimeConfig(const config::Config&, const config::Config&) override {
    return {};
  }
  base::Error MarkInvalid(const config::Config&) override { return {}; }
};

class TransportControllerTest : public ::testing::Test {
 protected:
  TransportControllerTest() : broker(ca), platform({ca.ca_pem(), broker.port()}), a(log), ctl(a) {
    mgr.cfg.IotEndpoint = broker.host();
    mgr.cfg.ThingName = "thing-7";
    mgr.cfg.EndpointID = "ep-7";
    mgr.cfg.IotToken = base::Secret("iot-token");
    mgr.cfg.CommandSigningKey = base::Secret("signing-key");
    ctl.setManager(&mgr);
    ctl.retryDelay = 200ms;
  }
  ~TransportControllerTest() override { ctl.Disconnect(); }

  bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : log.lines()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TestCA ca;
  testing::MosquittoBroker broker;
  transport::ScopedPlatform platform;
  testing::RecordingLogger log;
  agent a;
  FakeManager mgr;
  linuxTransportController ctl;
};

TEST_F(TransportControllerTest, SessionCarriesCommandsAndEventsUntilDisconnect) {
  auto shadow = broker.Subscribe("$aws/things/thing-7/shadow/update");
  auto events = broker.Subscribe("quillmere/thing-7/events");
  // Written on the transport's task; the test learns of it through the
  // broker, an order ThreadSanitizer cannot see, so the lock states it.
  std::mutex wokenMu;
  std::vector<std::string> woken;
  Operations o;
  o.relaySubnets = [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"10.9.0.0/24"});
  };
  o.wakeSender = [&](std::string_view mac, const std::vector<std::string>&, bool,
                     const wol::SendOptions&) {
    std::lock_guard g(wokenMu);
    woken.emplace_back(mac);
    wol::Result r;
    r.Sent = {"10.9.0.255:9"};
    return std::pair{r, base::Error{}};
  };
  ScopedOperations guard(o);
  // The task reads the operations swapped in above (and `woken`): it ends
  // before they are restored, however the test ends.
  struct StopFirst {
    linuxTransportController& c;
    ~StopFirst() { c.Disconnect(); }
  } stopFirst{ctl};

  ctl.Connect();
  ctl.Connect();  // already running: no second session
  auto online = shadow->Next();
  ASSERT_TRUE(online);
  EXPECT_NE(online->find(R"("online":true)"), std::string::npos) << *online;
  EXPECT_NE(online->find(R"("network_subnets":["10.9.0.0/24"])"), std::string::npos) << *online;
  auto connected = events->Next();
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find(R"("event_type":"agent.health.connected")"), std::string::npos);
  EXPECT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));

  command cmd{"wake",
              "c-1",
              "",
              "AA:BB:CC:DD:EE:FF",
              base::UnixSeconds(std::chrono::system_clock::now()) + 60,
              "thing-7",
              ""};
  cmd.Sig = base::HexEncode(base::HmacSha256("signing-key", canonicalCommand(cmd)));
  nlohmann::json j = {{"action", cmd.Action},        {"command_id", cmd.CommandID},
                      {"target_mac", cmd.TargetMAC}, {"expires_at", cmd.ExpiresAt},
                      {"thing_name", cmd.ThingName}, {"sig", cmd.Sig}};
  ASSERT_TRUE(broker.Publish("quillmere/thing-7/commands", j.dump()));
  auto received = events->Next();
  auto emitted = events->Next();
  ASSERT_TRUE(received && emitted);
  EXPECT_NE(received->find("agent.command.received"), std::string::npos);
  EXPECT_NE(emitted->find(R"("broadcast_count":1)"), std::string::npos) << *emitted;
  {
    std::lock_guard g(wokenMu);
    EXPECT_EQ(woken, std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  }

  ctl.Disconnect();
  auto offline = shadow->Next();
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find(R"("online":false)"), std::string::npos);
  // The publisher went away with the session: an event now is dropped silently.
  log.clear();
  a.publishHealthEvent("agent.health.heartbeat", "ok", "");
  EXPECT_TRUE(log.lines().empty());

  // A later Connect starts a new session.
  ctl.Connect();
  auto again = shadow->Next();
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"("online":true)"), std::string::npos);
}

TEST_F(TransportControllerTest, BindingProblemsEndTheTask) {
  struct Case {
    std::function<void(config::Config&)> spoil;
    std::string line;
  } cases[] = {
      {[](config::Config& c) { c.CommandSigningKey.clear(); },
       "ERROR: Chave de assinatura ausente na configuracao"},
  };
  for (const auto& c : cases) {
    config::Config good = mgr.cfg;
    c.spoil(mgr.cfg);
    log.clear();
    ctl.Connect();
    EXPECT_TRUE(WaitForLine(c.line)) << c.line;
    ctl.Disconnect();  // the task ended by itself: returns at once
    mgr.cfg = good;
  }
  // The controller is idle again, so a good binding connects.
  log.clear();
  ctl.Connect();
  EXPECT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));
}

// Lines of the failed-attempt warning; each must name the error and a next
// wait within [least, most].
std::vector<std::string> FailureLines(const std::vector<std::string>& lines,
                                      const std::string& error, std::chrono::milliseconds least,
                                      std::chrono::milliseconds most) {
  const std::string prefix = "WARNING: Falha ao conectar ao IoT Core; nova tentativa em ";
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) != 0) continue;
    out.push_back(l);
    size_t ms = l.find("ms: ", prefix.size());
    EXPECT_NE(ms, std::string::npos) << l;
    if (ms == std::string::npos) continue;
    int wait = std::stoi(l.substr(prefix.size(), ms - prefix.size()));
    EXPECT_GE(wait, least.count()) << l;
    EXPECT_LE(wait, most.count()) << l;
    EXPECT_EQ(l.substr(ms + 4), error) << l;
  }
  return out;
}

TEST_F(TransportControllerTest, RetriesAnUnreachableBrokerAndStopsPromptly) {
  broker.Stop();
  int attempts = 0;
  std::mutex m;
  ctl.newClient = [&](transport::Options o, const base::Context& ctx) {
    {
      std::lock_guard g(m);
      ++attempts;
    }
    return transport::New(std::move(o), ctx);
  };
  ctl.Connect();
  std::this_thread::sleep_for(1500ms);
  auto start = std::chrono::steady_clock::now();
  ctl.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::lock_guard g(m);
  // 200 ms apart plus up to a tenth.
  EXPECT_GE(attempts, 5);
  EXPECT_LE(attempts, 8);
  // One warning per failed attempt, the first three of a run only: a broker
  // out of reach for days does not flood the journal.
  EXPECT_EQ(FailureLines(log.lines(), "transport: falha na conexão MQTT: Connection refused", 200ms,
                         220ms)
                .size(),
            3u);
}

// A Connect that arrives while a Disconnect is still stopping the task is not
// lost: a new task starts once the old one has ended.
TEST_F(TransportControllerTest, ConnectDuringAStoppingTaskStartsTheNextOne) {
  std::mutex m;
  std::condition_variable cv;
  int attempts = 0;
  bool stopping = false;
  ctl.newClient =
      [&](transport::Options,
          const base::Context& ctx) -> base::Result<std::shared_ptr<transport::Client>> {
    int n;
    {
      std::lock_guard g(m);
      n = ++attempts;
      cv.notify_all();
    }
    if (n > 1) return base::Error::New("second attempt");
    (void)ctx.Wait();
    {
      std::lock_guard g(m);
      stopping = true;
      cv.notify_all();
    }
    // The task still runs for a while after it was told to stop.
    std::this_thread::sleep_for(300ms);
    return ctx.Err();
  };
  ctl.Connect();
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return attempts == 1; }));
  }
  std::thread stopper([&] { ctl.Disconnect(); });
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return stopping; }));
  }
  ctl.Connect();
  stopper.join();
  std::unique_lock g(m);
  EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return attempts == 2; }))
      << "the Connect that came during the stop was dropped";
}

// A broker lost once connected: the loss, then each failed reconnection with
// the session's back-off, one run for the limit of lines; a connection that proved itself ends the
// run, so the next outage is reported afresh.
TEST_F(TransportControllerTest, FailedReconnectionsAreLoggedWithTheirBackOff) {
  ctl.timing.reconnect_initial = 100ms;
  ctl.timing.reconnect_max = 100ms;
  ctl.timing.proven_after = 300ms;
  ctl.Connect();
  ASSERT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));
  for (int outage = 0; outage < 2; ++outage) {
    std::this_thread::sleep_for(400ms);
    log.clear();
    broker.Stop();
    std::this_thread::sleep_for(1s);
    broker.Start();
    ASSERT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));
    std::vector<std::string> lines = log.lines();
    // The loss is the first of the run's three lines.
    EXPECT_EQ(FailureLines(lines, "Connection refused", 0ms, 100ms).size(), 2u) << outage;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.rfind("WARNING: Conexao MQTT perdida/falhou: ", 0) == 0;
                            }),
              1)
        << outage;
  }
}

int LinesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Connections the broker drops soon after accepting them (here: restarts)
// are one run with the failed attempts: the first three lines, then silence.
TEST_F(TransportControllerTest, LossesOfConnectionsThatDidNotLastShareTheFailureCount) {
  ctl.timing.reconnect_initial = 100ms;
  ctl.timing.reconnect_max = 100ms;
  ctl.Connect();
  ASSERT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));
  const std::string connected = "Conectado ao IoT Core e inscrito no topico de comandos";
  for (int restart = 1; restart <= 5; ++restart) {
    broker.Restart();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (LinesStartingWith(log.lines(), connected) <= restart &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(LinesStartingWith(log.lines(), connected), restart + 1);
  }
  std::vector<std::string> all = log.lines();
  EXPECT_EQ(LinesStartingWith(all, "WARNING: Conexao MQTT perdida/falhou: ") +
                LinesStartingWith(all, "WARNING: Falha ao conectar ao IoT Core"),
            3)
      << "five losses and their failed attempts";
  ctl.Disconnect();
}

// Only the receiving end of NOTIFY_SOCKET, for the status line.
class StatusLine {
 public:
  StatusLine() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~StatusLine() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // The last status sent so far.
  std::string Last() {
    char buf[1024];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      last_.assign(buf, static_cast<size_t>(n));
    }
    return last_;
  }

 private:
  testing::TempDir dir_;
  std::string path_ = dir_ / "notify";
  int fd_;
  std::string last_;
};

// What the session reports reaches `status`, the service manager's status
// line and the journal.
TEST_F(TransportControllerTest, SessionConditionsReachStatusAndJournal) {
  StatusLine status;
  std::mutex m;
  transport::Options session;
  ctl.newClient = [&](transport::Options o, const base::Context& ctx) {
    {
      std::lock_guard g(m);
      session.OnConnected = o.OnConnected;
      session.OnConnectionLost = o.OnConnectionLost;
      session.OnSessionContested = o.OnSessionContested;
    }
    return transport::New(std::move(o), ctx);
  };
  ctl.Connect();
  ASSERT_TRUE(WaitForLine("Conectado ao IoT Core e inscrito no topico de comandos"));
  const std::string contested =
      "WARNING: Outro computador pode estar usando este vinculo (disco clonado ou backup "
      "restaurado): cada conexao MQTT e derrubada logo depois de aceita. Desfaca o vinculo de um "
      "deles (quillmere-agent relink ou unlink)";
  struct Step {
    const char* name;
    std::function<void()> report;
    std::string warning;
    std::string_view statusLine;
    std::string logged;
  } steps[] = {
      {"subscription refused",
       [&] {
         session.OnConnectionLost(
             base::Errorf("subscrever comandos: {}", transport::ErrSubscribeRefused));
       },
       "subscription_refused", kStatusSubscriptionRefused,
       "WARNING: Conexao MQTT perdida/falhou: subscrever comandos: inscricao recusada pelo "
       "broker"},
      {"subscribed again", [&] { session.OnConnected(); }, "", kStatusConnected,
       "Conectado ao IoT Core e inscrito no topico de comandos"},
      {"contested", [&] { session.OnSessionContested(true); }, "session_contested",
       kStatusSessionContested, contested},
      {"a loss while contested",
       [&] { session.OnConnectionLost(base::Error::New("The connection was lost.")); },
       "session_contested", kStatusSessionContested,
       "WARNING: Conexao MQTT perdida/falhou: The connection was lost."},
      {"settled", [&] { session.OnSessionContested(false); }, "", kStatusConnecting,
       "Sessao MQTT estavel de novo; aviso de outro computador com este vinculo retirado"},
  };
  for (const Step& step : steps) {
    log.clear();
    {
      std::lock_guard g(m);
      step.report();
    }
    EXPECT_EQ(ctl.connectionWarning(), step.warning) << step.name;
    EXPECT_EQ(status.Last(), "STATUS=" + std::string(step.statusLine)) << step.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{step.logged}) << step.name;
  }
  ctl.Disconnect();
  EXPECT_EQ(ctl.connectionWarning(), "");
}

TEST(LastWill, Document) {
  EXPECT_EQ(lastWillDocument(1700000000),
            R"({"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",)"
            R"("last_seen":1700000000,"online":false}}})");
}

}  // namespace
}  // namespace quillmere::agent
