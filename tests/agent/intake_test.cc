// Command intake: decoding, every check in its order, its log line and the
// exact event it publishes.
#include <gtest/gtest.h>

#include "agent/command_kind.h"
#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "poweroff/poweroff.h"
#include "support/ok.h"
#include "support/recording_logger.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
constexpr const char* kKey = "signing-key-1";

command WakeCmd() {
  return {"wake",
          "cmd-1",
          "ep-9",
          "AA:BB:CC:DD:EE:FF",
          kNow + 60,
          "thing-1",
          "cf0a125393ac417e0fa79d696daebbe5d4cc3e168ce4599cfca902c60ca6bc44"};
}

// Each kind's row: its action word, the capability advertised for it and
// whose endpoint it names. Only those words are actions, and the advertised
// list is what the shadow and status have always carried.
TEST(CommandKinds, EachKindHasItsRowAndOnlyItsActionParses) {
  const struct {
    CommandKind kind;
    std::string_view action, capability;
    bool endpointNamesTarget;
  } kKinds[] = {
      {CommandKind::kShutdown, "shutdown", "shutdown", false},
      {CommandKind::kWake, "wake", "wake", true},
  };
  for (const auto& c : kKinds) {
    CommandKindInfo info = DescribeCommandKind(c.kind);
    EXPECT_EQ(info.action, c.action);
    EXPECT_EQ(info.capability, c.capability);
    EXPECT_EQ(info.endpointNamesTarget, c.endpointNamesTarget) << c.action;
    EXPECT_EQ(ParseCommandAction(c.action), c.kind) << c.action;
  }
  for (std::string_view other : {"", "Wake", "wake ", "shutdown\n", "reboot"}) {
    EXPECT_EQ(ParseCommandAction(other), std::nullopt) << other;
  }
  EXPECT_EQ(Capabilities(), (std::vector<std::string>{"shutdown", "wake"}));
}

TEST(Canonical, FixedVectors) {
  EXPECT_EQ(canonicalCommand(WakeCmd()),
            R"({"action":"wake","command_id":"cmd-1","endpoint_id":"ep-9",)"
            R"("expires_at":1700000060,"target_mac":"AA:BB:CC:DD:EE:FF","thing_name":"thing-1"})");
  command c{"shutdown", "a<b", "ep-1", "", -5, "thing-1", ""};
  // No target_mac member at all when it is empty; a negative expiry as a plain integer.
  EXPECT_EQ(canonicalCommand(c),
            R"({"action":"shutdown","command_id":"a\u003cb","endpoint_id":"ep-1",)"
            R"("expires_at":-5,"thing_name":"thing-1"})");
  c.Sig = "33701486b0b82828fab9ac73db8a013b13cb5dd2892b4d1edeabb7fd7dcf5a96";
  EXPECT_TRUE(verifyCommandSignature(kKey, c));
  command esc{"x\"\\\n\x01", "\xe2\x80\xa8", "&>", "", 0, "\xff", ""};
  EXPECT_EQ(canonicalCommand(esc),
            R"({"action":"x\"\\\n\u0001","command_id":"\u2028","endpoint_id":"\u0026\u003e",)"
            R"("expires_at":0,"thing_name":"\ufffd"})");
}

TEST(Signature, Verification) {
  command c = WakeCmd();
  EXPECT_TRUE(verifyCommandSignature(kKey, c));
  struct Case {
    std::string key, sig;
    bool want;
  } cases[] = {
      {kKey, c.Sig, true},
      {kKey, "CF0A125393AC417E0FA79D696DAEBBE5D4CC3E168CE4599CFCA902C60CA6BC44", true},
      {kKey, c.Sig.substr(0, 62), false},     // 31 bytes
      {kKey, c.Sig + "00", false},            // 33 bytes
      {kKey, c.Sig.substr(0, 63), false},     // odd length
      {kKey, "zz" + c.Sig.substr(2), false},  // not hexadecimal
      {kKey, "", false},
      {"", c.Sig, false},
      {"signing-key-2", c.Sig, false},
  };
  for (const auto& k : cases) {
    command x = c;
    x.Sig = k.sig;
    EXPECT_EQ(verifyCommandSignature(k.key, x), k.want) << k.key << " " << k.sig;
  }
  command changed = c;
  changed.TargetMAC = "AA:BB:CC:DD:EE:00";
  EXPECT_FALSE(verifyCommandSignature(kKey, changed));
}

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() : a(log) { Prepare(a, true); }

  void Prepare(agent& x, bool bound) {
    x.now = [this] { return clock; };
    x.monoNow = [this] { return mono; };
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-1";
    cfg.EndpointID = "ep-1";
    cfg.IotToken = base::Secret("tok");
    cfg.CommandSigningKey = base::Secret(kKey);
    if (bound) x.setRuntimeBinding(cfg, base::Secret(kKey));
    x.setEventPublisher([this](std::string_view b) {
      events.emplace_back(b);
      return base::Error{};
    });
  }

  // Any text goes through as it is, beside a member the agent does not know.
  static std::string Payload(const command& c) {
    nlohmann::ordered_json j = {{"action", c.Action},
                                {"command_id", c.CommandID},
                                {"endpoint_id", c.EndpointID},
                                {"target_mac", c.TargetMAC},
                                {"expires_at", c.ExpiresAt},
                                {"thing_name", c.ThingName},
                                {"sig", c.Sig},
                                {"extra", {1}}};
    return j.dump();
  }
  static command Signed(command c) {
    c.Sig = base::HexEncode(base::HmacSha256(kKey, canonicalCommand(c)));
    return c;
  }

  // Accepted wakes go nowhere: no subnets, and a sender that sends nothing.
  ScopedOperations noNetwork{
      {[] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); },
       [](std::string_view, const std::vector<std::string>&, bool, const wol::SendOptions&) {
         return std::pair{wol::Result{}, wol::ErrNoBroadcastAddress};
       },
       [] { return base::Result<settings::Settings>(settings::Defaults()); }, nullptr}};
  testing::RecordingLogger log;
  agent a;
  base::WallTime clock = base::FromUnixSeconds(kNow) + milliseconds(250);
  MonoTime mono{hours(1000)};
  std::vector<std::string> events;
};

TEST_F(IntakeTest, RejectionsInOrder) {
  command shutdown = Signed({"shutdown", "c-2", "ep-1", "", kNow, "thing-1", ""});
  struct Case {
    std::string name, payload, line, event;
  } cases[] = {
      {"not json", "{oops",
       "WARNING: Payload inválido: json: parse error at line 1, column 2: syntax error while "
       "parsing object key - invalid literal",
       R"({"schema_version":"1","event_type":"agent.command.rejected","endpoint_id":"ep-1",)"
       R"("thing_name":"thing-1","occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected",)"
       R"("reason":"malformed_event"})"},
      {"wrong member type", R"({"expires_at":"soon"})",
       "WARNING: Payload inválido: json: cannot unmarshal string into field "
       "command.expires_at of type int64",
       R"({"schema_version":"1","event_type":"agent.command.rejected","endpoint_id":"ep-1",)"
       R"("thing_name":"thing-1","occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected",)"
       R"("reason":"malformed_event"})"},
      {"null payload", "null",
       R"(WARNING: Comando rejeitado por thing_name divergente command_id="")",
       R"({"schema_version":"1","event_type":"agent.command.rejected","endpoint_id":"ep-1",)"
       R"("thing_name":"thing-1","occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected",)"
       R"("reason":"thing_mismatch"})"},
      {"shutdown for another endpoint",
       Payload(Signed({"shutdown", "c-3", "ep-2", "", kNow, "thing-1", ""})),
       R"(WARNING: Comando rejeitado por endpoint_id divergente command_id="c-3")",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-3",)"
       R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"shutdown",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"endpoint_mismatch"})"},
      {"expired a second ago", Payload(Signed({"wake", "c-4", "", "aa", kNow - 1, "thing-1", ""})),
       R"(Comando expirado command_id="c-4")",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-4",)"
       R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"expired"})"},
      {"bad signature", Payload({"wake", "c-5", "ep-7", "aa", kNow, "thing-1", "00"}),
       R"(WARNING: Comando rejeitado por assinatura invalida command_id="c-5")",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-5",)"
       R"("endpoint_id":"ep-7","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"invalid_signature"})"},
      {"unknown action", Payload(Signed({"reboot", "c-6", "ep-1", "", kNow, "thing-1", ""})),
       R"(WARNING: Ação não permitida: "reboot")",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-6",)"
       R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"reboot",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"invalid_action"})"},
  };
  (void)shutdown;
  for (const auto& c : cases) {
    log.clear();
    events.clear();
    a.handleMessage(c.payload);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.name;
  }
}

// Any int64 expiry compares as what it says, without overflow: pasts,
// garbage included, are expired; futures up to the horizon are not, and the
// command goes on to the next check (here the action, so that nothing is
// executed); beyond the horizon, up to "never", they are refused as expired,
// so that no id has to be remembered longer than that.
TEST_F(IntakeTest, FarExpiriesCompareWithoutOverflow) {
  struct Case {
    int64_t expiresAt;
    bool expired;
  } cases[] = {
      {INT64_MIN, true},
      {-253'402'300'799, true},
      {0, true},
      {kNow - 1, true},
      {kNow, false},
      {kNow + kMaxExpiryHorizon.count(), false},
      {kNow + kMaxExpiryHorizon.count() + 1, true},
      {253'402'300'799, true},
      {INT64_MAX - 1, true},
      {INT64_MAX, true},
  };
  for (const auto& c : cases) {
    events.clear();
    a.handleMessage(Payload(Signed({"reboot", "c-far", "ep-1", "", c.expiresAt, "thing-1", ""})));
    ASSERT_EQ(events.size(), 1u) << c.expiresAt;
    EXPECT_EQ(events[0].find(R"("reason":"expired")") != std::string::npos, c.expired)
        << c.expiresAt << " " << events[0];
  }
}

// Fields chosen to forge or break journal lines, through every path that
// logs a command field: each log call stays one line that shows the field
// quoted, and events echo at most kMaxEchoedFieldBytes of it.
TEST_F(IntakeTest, HostileFieldsStayInsideOneQuotedLine) {
  const std::string hostile[] = {
      "x\nERROR: forged line\n<0>emerg",
      "\r\x1b[2Jcleared\x07\x7f",
      "line\u2028sep\u2029para\u0085nel",
      "\"quoted\" \\back",
      std::string(1000, 'k') + "\n",
      std::string(255, 'k') + "é",  // cut before the character, never inside it
  };
  struct Path {
    std::string name;
    command cmd;
    bool bound = true, sign = true, twice = false;
  } paths[] = {
      {"no binding", {"wake", "", "", "aa", kNow + 5, "thing-1", ""}, false},
      {"thing mismatch", {"wake", "", "", "aa", kNow + 5, "thing-2", ""}},
      {"endpoint mismatch", {"shutdown", "", "ep-2", "", kNow + 5, "thing-1", ""}},
      {"expired", {"wake", "", "", "aa", kNow - 1, "thing-1", ""}},
      {"bad signature", {"wake", "", "", "aa", kNow + 5, "thing-1", "00"}, true, false},
      {"invalid action", {"", "", "ep-1", "", kNow + 5, "thing-1", ""}},
      {"duplicate", {"wake", "", "", "aa", kNow + 5, "thing-1", ""}, true, true, true},
      {"accepted wake", {"wake", "", "", "aa", kNow + 5, "thing-1", ""}},
      {"accepted shutdown", {"shutdown", "", "ep-1", "", kNow + 5, "thing-1", ""}},
  };
  poweroff::ScopedPowerOffHooks power({nullptr, [] { return base::Error{}; }});
  for (const auto& path : paths) {
    for (const std::string& field : hostile) {
      SCOPED_TRACE(path.name + " " + base::Quote(field.substr(0, 40)));
      agent x(log);
      Prepare(x, path.bound);
      command c = path.cmd;
      c.CommandID = field;
      if (c.Action.empty()) c.Action = field;
      if (path.sign) c = Signed(c);
      if (path.twice) x.handleMessage(Payload(c));
      log.clear();
      events.clear();
      x.handleMessage(Payload(c));

      std::vector<std::string> lines = log.lines();
      ASSERT_EQ(lines.size(), 1u);
      const std::string& line = lines[0];
      for (unsigned char b : line) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << base::Quote(line);
      for (const char* sep : {"\u2028", "\u2029", "\u0085"}) {
        EXPECT_EQ(line.find(sep), std::string::npos) << base::Quote(line);
      }
      std::string shown = base::Quote(base::TruncateUTF8(field, kMaxEchoedFieldBytes));
      if (field.size() > kMaxEchoedFieldBytes) shown += "...";
      EXPECT_NE(line.find(shown), std::string::npos) << line;
      for (const std::string& e : events) {
        auto doc = nlohmann::json::parse(e);
        EXPECT_EQ(doc.value("command_id", ""), base::TruncateUTF8(field, kMaxEchoedFieldBytes));
        EXPECT_LE(doc.value("action", "").size(), kMaxEchoedFieldBytes);
      }
    }
  }
}

// A payload beyond the broker's limit is refused before anything reads it.
TEST_F(IntakeTest, OversizedPayloadIsMalformedUnread) {
  command c = Signed({"wake", "big", "", "aa", kNow + 5, "thing-1", ""});
  std::string fits = Payload(c);
  fits.insert(1,
              R"("pad":")" + std::string(kMaxCommandPayloadBytes - fits.size() - 9, 'p') + R"(",)");
  ASSERT_EQ(fits.size(), kMaxCommandPayloadBytes);
  a.handleMessage(fits);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(nlohmann::json::parse(events[0]).value("event_type", ""), "agent.command.received");

  for (const std::string& payload : {fits + " ", std::string(kMaxCommandPayloadBytes + 1, '[')}) {
    log.clear();
    events.clear();
    a.handleMessage(payload);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARNING: Payload inválido: payload de 131073 bytes excede o "
                               "limite de 131072 bytes"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0]).value("reason", ""), "malformed_event");
    EXPECT_FALSE(nlohmann::json::parse(events[0]).contains("command_id"));
  }
}

TEST_F(IntakeTest, NoBindingOnlyLogs) {
  agent bare(log);
  bare.setEventPublisher([this](std::string_view b) {
    events.emplace_back(b);
    return base::Error{};
  });
  bare.handleMessage(Payload(Signed({"wake", "c-1", "", "aa", kNow + 5, "thing-1", ""})));
  bare.handleMessage("null");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"(WARNING: Comando rejeitado sem vinculo ativo command_id="c-1")",
                             R"(WARNING: Comando rejeitado sem vinculo ativo command_id="")"}));
  EXPECT_TRUE(events.empty());
}

// A flood of refused commands: every one still gets its event, but only the
// first ten lines reach the journal, then one a minute saying how many were
// left out; the end of the burst says how many in all, with the messages
// the transport dropped.
TEST_F(IntakeTest, RejectionLinesOfABurstAreLimited) {
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      a.handleMessage(Payload({"wake", "f-" + std::to_string(i), "", "aa", kNow, "thing-1", "00"}));
    }
  };
  const std::string refused = "WARNING: Comando rejeitado por assinatura invalida";
  auto count = [&](const std::string& prefix) {
    std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  flood(25);
  EXPECT_EQ(events.size(), 25u);
  EXPECT_EQ(count(refused), 10);
  EXPECT_EQ(log.lines().size(), 10u);

  mono += seconds(61);
  log.clear();
  flood(3);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARNING: 15 comandos rejeitados sem aviso desde o anterior",
                R"(WARNING: Comando rejeitado por assinatura invalida command_id="f-0")"}));

  log.clear();
  a.commandBurstOver(1438);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARNING: Rajada de mensagens no topico de comandos encerrada: 1438 "
                             "descartadas sem leitura com a fila cheia, 2 comandos rejeitados sem "
                             "aviso"});
  // Nothing held back and nothing dropped: nothing to say.
  log.clear();
  a.commandBurstOver(0);
  EXPECT_TRUE(log.lines().empty());
  mono += seconds(61);
  flood(1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                R"(WARNING: Comando rejeitado por assinatura invalida command_id="f-0")"});
}

// The 60 seconds run on the monotonic clock: a step of the wall clock does
// not forget an id early. The ids here belong to commands that have already
// expired, so only the 60-second rule keeps them, until a step back makes
// such a command pass the expiry check again.
TEST_F(IntakeTest, ReplayFilterWindow) {
  const int64_t gone = kNow - 1;
  EXPECT_TRUE(a.markSeen("x", gone));
  EXPECT_FALSE(a.markSeen("x", gone));
  clock += seconds(61);  // a wall-clock step forward
  EXPECT_FALSE(a.markSeen("x", gone));
  mono += seconds(60);  // exactly 60 seconds later the entry stays
  EXPECT_FALSE(a.markSeen("x", gone));
  mono += milliseconds(1);
  EXPECT_TRUE(a.markSeen("x", gone));
  EXPECT_TRUE(a.markSeen("y", gone));
  clock -= hours(2);
  mono += seconds(61);
  EXPECT_FALSE(a.markSeen("y", gone));
  clock += hours(2);
  EXPECT_TRUE(a.markSeen("y", gone));
}

// Entries leave each at its own time, oldest first, whatever order the ids
// sort in.
TEST_F(IntakeTest, ReplayFilterExpiresEachEntryOnTime) {
  const int64_t gone = kNow - 1;
  EXPECT_TRUE(a.markSeen("m", gone));  // t = 0
  mono += seconds(20);
  EXPECT_TRUE(a.markSeen("a", gone));  // t = 20
  mono += seconds(20);
  EXPECT_TRUE(a.markSeen("z", gone));  // t = 40
  mono += seconds(25);                 // t = 65: only "m" is older than 60 s
  EXPECT_FALSE(a.markSeen("a", gone));
  EXPECT_FALSE(a.markSeen("z", gone));
  EXPECT_TRUE(a.markSeen("m", gone));  // t = 65 again
  mono += seconds(16);                 // t = 81: "a" (20) is out, "z" (40) and "m" (65) are in
  EXPECT_TRUE(a.markSeen("a", gone));
  EXPECT_FALSE(a.markSeen("z", gone));
  EXPECT_FALSE(a.markSeen("m", gone));
}

// A command is remembered for as long as it could run: a copy captured once
// and replayed after 60 s is still a duplicate while it has not expired, up
// to and including its last second; after that it is refused as expired and
// the filter has let it go.
TEST_F(IntakeTest, ReplayIsRefusedUntilTheCommandExpires) {
  const int64_t expires = kNow + 3600;
  const std::string wake = Payload(Signed({"wake", "w-1", "", "aa", expires, "thing-1", ""}));
  a.handleMessage(wake);
  ASSERT_EQ(events.size(), 2u) << "received, then the wake's own outcome";
  auto replay = [&](milliseconds later) {
    clock = base::FromUnixSeconds(kNow) + later;
    mono += seconds(61);
    events.clear();
    log.clear();
    a.handleMessage(wake);
    return events.empty() ? std::string() : nlohmann::json::parse(events[0]).value("reason", "");
  };
  EXPECT_EQ(replay(seconds(61)), "duplicate");
  EXPECT_EQ(replay(seconds(1800)), "duplicate");
  EXPECT_EQ(replay(seconds(3600) + milliseconds(999)), "duplicate");
  EXPECT_EQ(replay(seconds(3601)), "expired");
  EXPECT_TRUE(a.markSeen("w-1", expires)) << "the expired command's id was let go";
}

// The wall clock steps forward and back again while a command is young:
// the step neither counts toward its 60 seconds nor lets it run twice.
TEST_F(IntakeTest, ReplayAcrossWallClockStepsIsRefused) {
  const std::string first = Payload(Signed({"wake", "w-1", "", "aa", kNow + 30, "thing-1", ""}));
  a.handleMessage(first);
  clock += seconds(61);
  mono += seconds(1);
  a.handleMessage(
      Payload(Signed({"wake", "w-2", "", "aa", base::UnixSeconds(clock) + 30, "thing-1", ""})));
  clock -= seconds(61);
  mono += seconds(1);
  events.clear();
  a.handleMessage(first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0]).value("reason", ""), "duplicate");
}

TEST(Decode, ShapesOfPayload) {
  EXPECT_OK(decodeCommand("null"));
  EXPECT_OK(decodeCommand(R"({"unknown":{"deep":[1,2]},"action":"wake"})"));
  std::string deep = R"({"unknown":)" + std::string(100, '[') + std::string(100, ']') + "}";
  auto refused = decodeCommand(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "json: exceeded max depth of 64");
  for (const char* bad : {"[]", "\"wake\"", "12", R"({"sig":5})", R"({"expires_at":1.5})",
                          R"({"action":"wake"} trailing)", ""}) {
    EXPECT_FALSE(decodeCommand(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quillmere::agent
