/*
 * Checks the transport's pure helpers with table-driven cases. It covers the reported shadow JSON
 * and its escaping, the query-encoded MQTT user name and the topic names. It also covers the
 * reconnection window and its jitter, the classification of libmosquitto log lines, the default
 * timings, and the embedded root certificate with its scoped override. Exact strings are compared,
 * so any change in member order, escaping or wording fails here. The death test checks that an
 * unparsable root ends the process when a client is created.
 */
#include "transport/documents.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/iotcore.h"
#include "transport/platform.h"
#include "transport/session.h"

namespace quillmere::transport {
namespace {

TEST(ShadowPayloadTest, MembersInOrderAndOptionalCapabilities) {
  struct Case {
    const char* name;
    bool online;
    std::vector<std::string> caps, subnets;
    std::string want;
  };
  // Members come out in alphabetical order; an empty capability list drops that member, while
  // empty subnets still appear as [].
  const Case cases[] = {
      {"full",
       true,
       {"shutdown", "wake"},
       {"192.168.1.0/24", "10.0.0.0/8"},
       R"({"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",)"
       R"("capabilities":["shutdown","wake"],"last_seen":1700000000,)"
       R"("network_subnets":["192.168.1.0/24","10.0.0.0/8"],"online":true}}})"},
      {"no capabilities, no subnets",
       false,
       {},
       {},
       R"({"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",)"
       R"("last_seen":1700000000,"network_subnets":[],"online":false}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShadowPayload(c.online, "0.1.1", "linux", c.caps, c.subnets, 1700000000), c.want)
        << c.name;
  }
}

TEST(ShadowPayloadTest, TextIsEscaped) {
  EXPECT_EQ(ShadowPayload(true, "1\"<", "li\nnux", {}, {"a&b"}, 5),
            R"({"state":{"reported":{"agent_platform":"li\nnux","agent_version":"1\"\u003c",)"
            R"("last_seen":5,"network_subnets":["a\u0026b"],"online":true}}})");
}

// Unreserved characters stay; others are percent-encoded in uppercase hex, space becomes +,
// multibyte UTF-8 goes byte by byte, and an empty token leaves an empty value.
TEST(MqttUserNameTest, QueryEncoding) {
  struct Case {
    std::string token, want_token;
  } const cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a+b/c=d", "a%2Bb%2Fc%3Dd"},
      {"sp ace&?%", "sp+ace%26%3F%25"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Only the token varies; the authorizer name follows as a fixed second parameter.
    EXPECT_EQ(MqttUserName(c.token), "quillmere?token=" + c.want_token +
                                         "&x-amz-customauthorizer-name=quillmere-agent-authorizer")
        << c.token;
  }
}

TEST(TopicsTest, NamedAfterTheThing) {
  // Shadow updates go to the $aws shadow topic of the thing, while commands and events sit under
  // quillmere/<thing>.
  EXPECT_EQ(ShadowTopic("t1"), "$aws/things/t1/shadow/update");
  EXPECT_EQ(CommandsTopic("t1"), "quillmere/t1/commands");
  EXPECT_EQ(EventsTopic("t1"), "quillmere/t1/events");
}

TEST(ReconnectDelayTest, WindowDoublesUpToTheCapAndDrawsCoverIt) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  Timing t;  // the defaults the agent runs with
  // The window is initial × 2^attempt, capped: attempt 4 gives 30 s × 16 = 480 s, attempt 5 would
  // be 960 s and is capped at 10 min, and attempt 1000000 still yields the cap.
  struct Case {
    int attempt;
    Clock::duration window;
  } cases[] = {
      {0, seconds(30)}, {1, seconds(60)}, {2, seconds(120)},      {4, seconds(480)},
      {5, minutes(10)}, {6, minutes(10)}, {1000000, minutes(10)},
  };
  // A fixed seed gives the same draws on every run.
  base::Rand rand(99);
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectWindow(t.reconnect_initial, t.reconnect_max, c.attempt), c.window);
    // Full jitter: anywhere in the window, from nearly at once to its end.
    Clock::duration least = Clock::duration::max(), most = Clock::duration::min();
    // With 5000 draws per window, both ends of the range are very likely to be reached.
    for (int i = 0; i < 5000; ++i) {
      Clock::duration d = ReconnectDelay(t.reconnect_initial, t.reconnect_max, c.attempt, rand);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    EXPECT_GE(least, Clock::duration::zero()) << c.attempt;
    EXPECT_LE(most, c.window) << c.attempt;
    // Both ends are checked within 1%: for 480 s, some draw falls below 4.8 s and some above 475.2
    // s.
    EXPECT_LT(least, c.window / 100) << c.attempt;
    EXPECT_GT(most, c.window - c.window / 100) << c.attempt;
  }
  // The cap holds between doublings too: 100 ms doubled twice is 400 ms, cut to 250 ms.
  EXPECT_EQ(ReconnectWindow(milliseconds(100), milliseconds(250), 2), milliseconds(250));
}

// The lines as libmosquitto 2.0 writes them. Should the library change them,
// UnansweredPingDropsTheConnectionAndItComesBack (against a real broker)
// stops seeing the ping and fails.
TEST(ClassifyLogLineTest, FindsThisClientsPingAndItsAnswer) {
  using enum LoggedTraffic;
  struct Case {
    const char* line;
    LoggedTraffic want;
  } cases[] = {
      {"Client thing-1 sending PINGREQ", kPingSent},
      {"Client thing-1 received PINGRESP", kPingAnswered},
      // The broker's ping and our answer to it are other traffic.
      {"Client thing-1 received PINGREQ", kReceived},
      {"Client thing-1 sending PINGRESP", kSent},
      {"Client thing-1 sending CONNECT", kSent},
      {"Client thing-1 sending PUBLISH (d0, q1, r0, m3, 'quillmere/thing-1/events', ... (2 bytes))",
       kSent},
      {"Client thing-1 sending SUBSCRIBE (Mid: 1, Topic: quillmere/thing-1/commands, QoS: 1, "
       "Options: 0x00)",
       kSent},
      {"Client thing-1 received CONNACK (0)", kReceived},
      {"Client thing-1 received PUBACK (Mid: 3, RC:0)", kReceived},
      {"Client thing-1 received SUBACK", kReceived},
      // Another client whose id starts with ours, and lines about no packet.
      {"Client thing-10 sending PINGREQ", kOther},
      {"Client thing-10 received PINGRESP", kOther},
      {"Client thing-1 negotiated TLS", kOther},
      {"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading", kOther},
      {"", kOther},
  };
  // The client id is passed on its own, so thing-10 lines do not count as thing-1 even though the
  // id is a prefix of them.
  for (const auto& c : cases) EXPECT_EQ(ClassifyLogLine(c.line, "thing-1"), c.want) << c.line;
}

TEST(TimingTest, DefaultsAreTheAgents) {
  Timing t;
  EXPECT_EQ(t.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(30));
  EXPECT_EQ(t.ping_timeout, std::chrono::seconds(10));
  EXPECT_EQ(t.reconnect_initial, std::chrono::seconds(30));
  EXPECT_EQ(t.reconnect_max, std::chrono::minutes(10));
  EXPECT_EQ(t.publish_timeout, std::chrono::seconds(2));
  EXPECT_EQ(t.offline_shadow_timeout, std::chrono::seconds(2));
  EXPECT_EQ(t.quiesce, std::chrono::milliseconds(250));
}

TEST(PlatformTest, DefaultIsTheEmbeddedAmazonRootOnPort443) {
  Platform p = DefaultPlatform();
  EXPECT_EQ(p.port, 443);
  // Parses the embedded PEM from memory; a null certificate means it did not parse.
  BIO* bio = BIO_new_mem_buf(p.root_ca_pem.data(), static_cast<int>(p.root_ca_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char cn[256] = {};
  // Reads the subject CN into a zeroed buffer, so a missing CN compares as an empty string.
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "Amazon Root CA 1");
  X509_free(cert);
}

TEST(PlatformTest, ScopedPlatformRestoresThePreviousValues) {
  {
    // Inside the scope, both fields come from the override.
    ScopedPlatform scoped({"pem", 8883});
    EXPECT_EQ(CurrentPlatform().port, 8883);
    EXPECT_EQ(CurrentPlatform().root_ca_pem, "pem");
  }
  // After the scope, port 443 and the embedded root are back.
  EXPECT_EQ(CurrentPlatform().port, 443);
  EXPECT_EQ(CurrentPlatform().root_ca_pem, DefaultPlatform().root_ca_pem);
}

TEST(PlatformDeathTest, UnparsableRootStopsTheProcess) {
  // The threadsafe style runs the statement in a freshly executed copy of the test binary, which
  // suits a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A client with only an endpoint and a thing name is enough to reach the root certificate, and
  // the process must end with this message.
  EXPECT_DEATH(
      {
        ScopedPlatform scoped({"-----BEGIN CERTIFICATE-----\nnot base64\n", 1});
        Options o;
        o.Endpoint = "localhost";
        o.ThingName = "t";
        (void)New(std::move(o));
      },
      "transport: embedded AWS IoT Root CA is invalid");
}

}  // namespace
}  // namespace quillmere::transport
