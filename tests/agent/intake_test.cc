// Command intake: decoding, every check in its order, its log line and the
// exact event it publishes.
#include <gtest/gtest.h>

#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/text.h"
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
  IntakeTest() : a(log) {
    a.now = [this] { return clock; };
    config::Config cfg;
    cfg.IotEndpoint = "broker.example";
    cfg.ThingName = "thing-1";
    cfg.EndpointID = "ep-1";
    cfg.IotToken = "tok";
    cfg.CommandSigningKey = kKey;
    a.setRuntimeBinding(cfg, kKey);
    a.setEventPublisher([this](std::string_view b) {
      events.emplace_back(b);
      return base::Error{};
    });
  }

  static std::string Payload(const command& c) {
    return fmt::format(R"({{"action":"{}","command_id":"{}","endpoint_id":"{}","target_mac":"{}",)"
                       R"("expires_at":{},"thing_name":"{}","sig":"{}","extra":[1]}})",
                       c.Action, c.CommandID, c.EndpointID, c.TargetMAC, c.ExpiresAt, c.ThingName,
                       c.Sig);
  }
  static command Signed(command c) {
    c.Sig = base::HexEncode(base::HmacSha256(kKey, canonicalCommand(c)));
    return c;
  }

  testing::RecordingLogger log;
  agent a;
  base::WallTime clock = base::FromUnixSeconds(kNow) + milliseconds(250);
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
      {"null payload", "null", "WARNING: Comando rejeitado por thing_name divergente command_id=",
       R"({"schema_version":"1","event_type":"agent.command.rejected","endpoint_id":"ep-1",)"
       R"("thing_name":"thing-1","occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected",)"
       R"("reason":"thing_mismatch"})"},
      {"shutdown for another endpoint",
       Payload(Signed({"shutdown", "c-3", "ep-2", "", kNow, "thing-1", ""})),
       "WARNING: Comando rejeitado por endpoint_id divergente command_id=c-3",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-3",)"
       R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"shutdown",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"endpoint_mismatch"})"},
      {"expired a second ago", Payload(Signed({"wake", "c-4", "", "aa", kNow - 1, "thing-1", ""})),
       "Comando expirado command_id=c-4",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-4",)"
       R"("endpoint_id":"ep-1","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"expired"})"},
      {"bad signature", Payload({"wake", "c-5", "ep-7", "aa", kNow, "thing-1", "00"}),
       "WARNING: Comando rejeitado por assinatura invalida command_id=c-5",
       R"({"schema_version":"1","event_type":"agent.command.rejected","command_id":"c-5",)"
       R"("endpoint_id":"ep-7","thing_name":"thing-1","action":"wake",)"
       R"("occurred_at":"2023-11-14T22:13:20.25Z","status":"rejected","reason":"invalid_signature"})"},
      {"unknown action", Payload(Signed({"reboot", "c-6", "ep-1", "", kNow, "thing-1", ""})),
       "WARNING: Ação não permitida: reboot",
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

// Any int64 expiry compares as what it says: pasts, garbage included, are
// expired; futures up to "never" are not, and the command goes on to the
// next check (here the action, so that nothing is executed).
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
      {253'402'300'799, false},
      {INT64_MAX - 1, false},
      {INT64_MAX, false},
  };
  for (const auto& c : cases) {
    events.clear();
    a.handleMessage(Payload(Signed({"reboot", "c-far", "ep-1", "", c.expiresAt, "thing-1", ""})));
    ASSERT_EQ(events.size(), 1u) << c.expiresAt;
    EXPECT_EQ(events[0].find(R"("reason":"expired")") != std::string::npos, c.expired)
        << c.expiresAt << " " << events[0];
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
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING: Comando rejeitado sem vinculo ativo command_id=c-1",
                                      "WARNING: Comando rejeitado sem vinculo ativo command_id="}));
  EXPECT_TRUE(events.empty());
}

TEST_F(IntakeTest, ReplayFilterWindow) {
  EXPECT_TRUE(a.markSeen("x"));
  EXPECT_FALSE(a.markSeen("x"));
  clock += seconds(60);  // exactly 60 seconds later the entry stays
  EXPECT_FALSE(a.markSeen("x"));
  clock += milliseconds(1);
  EXPECT_TRUE(a.markSeen("x"));
  EXPECT_TRUE(a.markSeen("y"));
}

// Entries expire each at its own time, oldest first, whatever order the ids
// sort in; a clock that steps back expires nothing early.
TEST_F(IntakeTest, ReplayFilterExpiresEachEntryOnTime) {
  EXPECT_TRUE(a.markSeen("m"));  // t = 0
  clock += seconds(20);
  EXPECT_TRUE(a.markSeen("a"));  // t = 20
  clock += seconds(20);
  EXPECT_TRUE(a.markSeen("z"));  // t = 40
  clock += seconds(25);          // t = 65: only "m" is older than 60 s
  EXPECT_FALSE(a.markSeen("a"));
  EXPECT_FALSE(a.markSeen("z"));
  EXPECT_TRUE(a.markSeen("m"));  // t = 65 again
  clock -= seconds(30);          // t = 35: the clock stepped back
  EXPECT_FALSE(a.markSeen("a"));
  EXPECT_FALSE(a.markSeen("m"));
  clock += seconds(46);  // t = 81: "a" (20) is out, "z" (40) and "m" (65) are in
  EXPECT_TRUE(a.markSeen("a"));
  EXPECT_FALSE(a.markSeen("z"));
  EXPECT_FALSE(a.markSeen("m"));
}

TEST(Decode, ShapesOfPayload) {
  EXPECT_TRUE(decodeCommand("null").ok());
  EXPECT_TRUE(decodeCommand(R"({"unknown":{"deep":[1,2]},"action":"wake"})").ok());
  for (const char* bad : {"[]", "\"wake\"", "12", R"({"sig":5})", R"({"expires_at":1.5})",
                          R"({"action":"wake"} trailing)", ""}) {
    EXPECT_FALSE(decodeCommand(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace quillmere::agent
