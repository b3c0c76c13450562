// What an accepted command does: wake outcomes, shutdown with its settings
// and power-off, each with its log line and events.
#include <gtest/gtest.h>

#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "poweroff/poweroff.h"
#include "support/recording_logger.h"

namespace quillmere::agent {
namespace {

// The fixed clock; a command expiring exactly at kNow is still accepted, as the wake cases show.
constexpr int64_t kNow = 1700000000;
constexpr const char* kKey = "signing-key-1";

class ExecuteTest : public ::testing::Test {
 protected:
  // Binds with the same key that Send signs with, so every command from Send passes the signature
  // check.
  ExecuteTest() : a(log) {
    a.now = [] { return base::FromUnixSeconds(kNow); };
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-1";
    cfg.EndpointID = "ep-1";
    cfg.IotToken = base::Secret("tok");
    cfg.CommandSigningKey = base::Secret(kKey);
    a.setRuntimeBinding(cfg, base::Secret(kKey));
    // Compresses each event to type[/reason][/broadcast_count]@endpoint_id, such as
    // "agent.wake.emitted/1@ep-9", so whole sequences compare as short strings.
    a.setEventPublisher([this](std::string_view b) {
      auto doc = nlohmann::json::parse(b);
      std::string e = doc["event_type"].get<std::string>();
      if (doc.contains("reason")) e += "/" + doc["reason"].get<std::string>();
      if (doc.contains("broadcast_count"))
        e += fmt::format("/{}", doc["broadcast_count"].get<int>());
      e += "@" + doc.value("endpoint_id", "");
      events.push_back(e);
      return base::Error{};
    });
  }

  void Send(command c) {
    // Any Sig already in c is replaced by the hex HMAC-SHA256 of canonicalCommand under kKey.
    c.Sig = base::HexEncode(base::HmacSha256(kKey, canonicalCommand(c)));
    nlohmann::json j = {{"action", c.Action},
                        {"command_id", c.CommandID},
                        {"endpoint_id", c.EndpointID},
                        {"target_mac", c.TargetMAC},
                        {"expires_at", c.ExpiresAt},
                        {"thing_name", c.ThingName},
                        {"sig", c.Sig}};
    // The JSON enters through the same entry point as a broker message.
    a.handleMessage(j.dump());
  }

  testing::RecordingLogger log;
  agent a;
  std::vector<std::string> events;
};

TEST_F(ExecuteTest, WakeOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> subnets;
    std::string mac;
    std::function<std::pair<wol::Result, base::Error>(
        std::string_view, const std::vector<std::string>&, bool, const wol::SendOptions&)>
        sender;  // empty: the real sender
    std::string line, last_event;
  } cases[] = {
      {"no subnets",
       {},
       "AA:BB:CC:DD:EE:FF",
       nullptr,
       "ERROR: Falha ao emitir magic packet command_id=\"w\": wol: nenhum endereco de broadcast "
       "disponivel",
       "agent.wake.failed/no_broadcast_target@ep-9"},
      {"malformed MAC",
       {"127.0.0.1/32"},
       "not-a-mac",
       nullptr,
       "",
       "agent.wake.failed/invalid_target_mac@ep-9"},
      {"one of two fails",
       {"10.1.0.0/24", "10.2.0.0/24"},
       "AA:BB:CC:DD:EE:FF",
       [](std::string_view, const std::vector<std::string>& s, bool limited,
          const wol::SendOptions&) {
         // Wakes never request the limited broadcast, and both subnets reach the sender.
         EXPECT_FALSE(limited);
         EXPECT_EQ(s.size(), 2u);
         wol::Result r;
         // One destination written out of two is enough for emitted; broadcast_count is the number
         // of Sent entries, 1 here.
         r.Sent = {"10.1.0.255:9"};
         r.Failed.emplace("10.2.0.255:9", base::Error::New("network is unreachable"));
         return std::pair{r, base::Error{}};
       },
       "",
       "agent.wake.emitted/1@ep-9"},
      {"every send fails",
       {"10.1.0.0/24"},
       "AA:BB:CC:DD:EE:FF",
       [](std::string_view, const std::vector<std::string>&, bool, const wol::SendOptions&) {
         // No Sent entry and no error: the wake fails as send_error, and this Result's Summary is
         // the ERROR line checked after the loop.
         wol::Result r;
         r.Failed.emplace("10.1.0.255:9", base::Error::New("network is unreachable"));
         return std::pair{r, base::Error{}};
       },
       "",
       "agent.wake.failed/send_error@ep-9"},
  };
  // Command ids run w, w2, w3, w4: n++ yields 0 only for the first case, and after each increment
  // n holds the case's ordinal.
  int n = 0;
  for (const auto& c : cases) {
    Operations o;
    // Captures the case by reference, which is valid because guard is destroyed at the end of this
    // same iteration.
    o.relaySubnets = [&] { return base::Result<std::vector<std::string>>(c.subnets); };
    o.wakeSender = c.sender;
    o.settingsLoader = [] { return base::Result<settings::Settings>(settings::Defaults()); };
    // Installs o for this iteration only, so each case gets its own subnets and sender.
    ScopedOperations guard(o);
    log.clear();
    events.clear();
    // A wake may name another computer's endpoint; it expires this very second.
    Send({"wake", n++ ? fmt::format("w{}", n) : "w", "ep-9", c.mac, kNow, "thing-1", ""});
    // Each wake gives exactly the received event and one final event, both naming ep-9 rather than
    // the bound ep-1.
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0], "agent.command.received@ep-9") << c.name;
    EXPECT_EQ(events[1], c.last_event) << c.name;
    // Exactly one log line per case; where a case gives no expected text, the line is not compared
    // here, and the last case's line is checked after the loop.
    ASSERT_EQ(log.lines().size(), 1u) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(log.lines()[0], c.line) << c.name;
    }
  }
  // log still holds the last case's line: the Summary with an empty enviado list, then the failed
  // destination and its error.
  EXPECT_EQ(
      log.lines()[0],
      "ERROR: Magic packet nao emitido command_id=\"w4\" enviado=[] falhou=[10.1.0.255:9(network "
      "is unreachable)]");
}

TEST_F(ExecuteTest, DuplicateIsCheckedLast) {
  Operations o;
  // With no subnets the first wake fails to send, yet its id is recorded, so the repeat below
  // counts as a duplicate.
  o.relaySubnets = [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  ScopedOperations guard(o);
  Send({"wake", "dup", "", "AA:BB:CC:DD:EE:FF", kNow + 30, "thing-1", ""});
  events.clear();
  Send({"wake", "dup", "", "AA:BB:CC:DD:EE:FF", kNow + 30, "thing-1", ""});
  // Same id but signature "00": it is rejected as invalid_signature, not duplicate, so the
  // signature is checked before the id is looked up.
  a.handleMessage(R"({"action":"wake","command_id":"dup","thing_name":"thing-1",)"
                  R"("expires_at":1700000030,"sig":"00"})");
  // An empty endpoint_id in the command leaves the bound ep-1 in the events.
  EXPECT_EQ(events, (std::vector<std::string>{"agent.command.rejected/duplicate@ep-1",
                                              "agent.command.rejected/invalid_signature@ep-1"}));
  // Index 1 because the first wake's own line was logged before the duplicate notice.
  EXPECT_EQ(log.lines()[1], R"(Comando duplicado ignorado command_id="dup")");
}

TEST_F(ExecuteTest, ShutdownPowersOffOrReportsTheRefusal) {
  base::Error power_result;
  int power_calls = 0;
  // The hook counts calls and returns power_result, so the same setup covers a power-off that
  // succeeds and one that is refused.
  poweroff::ScopedPowerOffHooks power({nullptr, [&] {
                                         ++power_calls;
                                         // The started event goes out before the request.
                                         EXPECT_EQ(events.back(), "agent.shutdown.started@ep-1");
                                         return power_result;
                                       }});
  Operations o;
  // Settings that cannot be parsed do not block the shutdown: a warning says immediate shutdown is
  // kept, and power-off proceeds.
  o.settingsLoader = [] {
    return base::Result<settings::Settings>(base::Error::New("settings: parse JSON: bad"));
  };
  ScopedOperations guard(o);
  Send({"shutdown", "s1", "ep-1", "", kNow + 5, "thing-1", ""});
  EXPECT_EQ(events, (std::vector<std::string>{"agent.command.received@ep-1",
                                              "agent.shutdown.started@ep-1"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING: Falha ao carregar settings locais; desligamento "
                                      "imediato sera mantido: settings: parse JSON: bad",
                                      R"(Executando shutdown command_id="s1")"}));
  // A refusal from power-off becomes a failed event with reason exec_error after the started
  // event, and the error's text ends the ERROR line.
  power_result = poweroff::ErrShutdownInhibited;
  events.clear();
  log.clear();
  Send({"shutdown", "s2", "ep-1", "", kNow + 5, "thing-1", ""});
  EXPECT_EQ(events,
            (std::vector<std::string>{"agent.command.received@ep-1", "agent.shutdown.started@ep-1",
                                      "agent.shutdown.failed/exec_error@ep-1"}));
  EXPECT_EQ(log.lines().back(), "ERROR: Falha ao executar shutdown: poweroff: shutdown_inhibited");
  // Both commands reached power-off, including the one whose settings failed to load.
  EXPECT_EQ(power_calls, 2);
}

TEST_F(ExecuteTest, ConfirmationDialogWhereOneIsInstalled) {
  int power_calls = 0;
  poweroff::ScopedPowerOffHooks power({nullptr, [&] {
                                         ++power_calls;
                                         return base::Error{};
                                       }});
  settings::Settings s = settings::Defaults();
  // With confirmation enabled, the agent asks through confirmationPrompt, passing the language
  // from settings and a countdown, which is expected to be 15 seconds.
  s.ShutdownConfirmationEnabled = true;
  s.Language = "es";
  std::string asked;
  Operations o;
  o.settingsLoader = [&] { return base::Result<settings::Settings>(s); };
  o.confirmationPrompt = [&](const std::string& lang, int seconds) {
    asked = fmt::format("{}/{}", lang, seconds);
    // false means the user declined: the shutdown is cancelled with reason user_cancelled and
    // power-off is never requested.
    return base::Result<bool>(false);
  };
  ScopedOperations guard(o);
  Send({"shutdown", "s3", "ep-1", "", kNow + 5, "thing-1", ""});
  EXPECT_EQ(asked, "es/15");
  EXPECT_EQ(events.back(), "agent.shutdown.cancelled/user_cancelled@ep-1");
  EXPECT_EQ(log.lines().back(), R"(Shutdown cancelado pelo usuario command_id="s3")");
  EXPECT_EQ(power_calls, 0);
}

}  // namespace
}  // namespace quillmere::agent
