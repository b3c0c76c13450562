// The daemon as a whole process, inside network namespaces of the test's own:
// the host namespace holds the daemon, a TLS broker and the fake cloud agent
// API; a LAN namespace joined by a veth pair holds a peer that catches magic
// packets; logind is a stand-in on a private bus. Shared by the whole-process
// tests and the stress runs.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "support/background_process.h"
#include "support/datagram_catcher.h"
#include "support/dbus_logind.h"
#include "support/fake_cloud.h"
#include "support/mosquitto_broker.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quillmere {

using namespace std::chrono_literals;
using testing::FakeAnswer;

inline constexpr char kThing[] = "thing-e2e";
inline constexpr char kKey[] = "sign-e2e";
// A name for the fake cloud that only the daemon's namespace resolves, and
// only while a test lets it.
inline constexpr char kCloudName[] = "cloud.quillmere.test";

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host_ = testing::NetNamespace::Create(&why);
    if (host_) lan_ = testing::NetNamespace::Create(&why);
    if (!host_ || !lan_) GTEST_SKIP() << "network namespaces unavailable: " << why;
    ASSERT_EQ(testing::ConnectVeth(*host_, "lan0", "10.77.0.1/24", *lan_, "peer0", "10.77.0.2/24"),
              "");
    logind_ = testing::DbusLogind::Start(&why);
    if (!logind_) GTEST_SKIP() << "no stand-in logind: " << why;
    broker_ = std::make_unique<testing::MosquittoBroker>(
        ca_, std::vector<std::string>{"localhost"}, "",
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", host_->name()});
    host_->Run([&] {
      cloud_ = std::make_unique<testing::FakeCloud>(ca_, std::vector<std::string>{kCloudName});
    });
    lan_->Run([&] { peer_ = std::make_unique<testing::DatagramCatcher>("0.0.0.0", 9); });
    hostKey_ = dir_ / "credential.secret";
    std::ofstream(hostKey_) << "present";
    RouteApprovedPairing();
  }
  void TearDown() override {
    if (cloud_) cloud_->Stop();
  }

  void RouteApprovedPairing() {
    cloud_->Route(
        "/agent/pairing/device-code",
        FakeAnswer::Json(201, R"({"device_code":"dev-1","user_code":"WXYZ-1234",)"
                              R"("verification_uri":"https://portal.example.test/activate",)"
                              R"("expires_in":300,"interval":5})"));
    cloud_->Route(
        "/agent/pairing/token",
        FakeAnswer::Json(200, R"({"bootstrap_token":"boot-1","token_type":"bootstrap"})"));
    cloud_->Route(
        "/agent/bootstrap",
        FakeAnswer::Json(200, R"({"iot_endpoint":"localhost","thing_name":"thing-e2e",)"
                              R"("iot_token":"iot-e2e","command_signing_key":"sign-e2e",)"
                              R"("iot_token_expires_at":4102444800,)"
                              R"("uninstall_token":"uninstall-e2e","endpoint_id":"ep-e2e"})"));
  }

  std::map<std::string, std::string> CliEnv() const {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"LANG", "en_US.UTF-8"},
            {"QUILLMERE_SOCKET", socket_}};
  }

  std::unique_ptr<testing::BackgroundProcess> StartDaemon() {
    auto d = LaunchDaemon();
    EXPECT_TRUE(d->WaitFor("Socket local do Quillmere disponível para a CLI", 10s)) << d->err();
    return d;
  }

  // The daemon started, without waiting for it to be ready.
  std::unique_ptr<testing::BackgroundProcess> LaunchDaemon() {
    auto env = CliEnv();
    env["INVOCATION_ID"] = "e2e";
    env["QUILLMERE_STATE_DIR"] = state_;
    env["QUILLMERE_API_BASE"] = apiBase_.empty() ? cloud_->base_url() : apiBase_;
    env["QUILLMERE_CA_FILE"] = ca_.ca_file();
    env["QUILLMERE_MQTT_ROOT_CA"] = ca_.ca_file();
    env["QUILLMERE_MQTT_PORT"] = std::to_string(broker_->port());
    env["QUILLMERE_DBUS_ADDRESS"] = logind_->address();
    env["QUILLMERE_HOST_KEY_PATH"] = hostKey_;
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", host_->name()};
    if (!hostKeyOnDisk_.empty()) {
      // As the unit does: the daemon sees the key file as it was when it
      // started, bound into a mount namespace of its own.
      argv.insert(argv.end(),
                  {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$0\" \"$1\" && exec \"$2\"", hostKeyOnDisk_, hostKey_});
    }
    argv.push_back(testing::BuildDir() + "/quillmere-agent-testbed");
    auto d = std::make_unique<testing::BackgroundProcess>(argv, env, dir_.path().string());
    return d;
  }

  testing::ProcessResult Cli(std::vector<std::string> args,
                             std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), testing::BuildDir() + "/quillmere-agent-testbed");
    testing::ProcessOptions o;
    o.env = CliEnv();
    o.input = std::move(input);
    o.timeout = 60s;
    return testing::RunProcess(args, o);
  }

  std::string Signed(const std::string& action, const std::string& id, const std::string& endpoint,
                     const std::string& mac, const std::string& key = kKey) {
    int64_t expires = base::UnixSeconds(std::chrono::system_clock::now()) + 60;
    std::string canonical = fmt::format(
        R"({{"action":"{}","command_id":"{}","endpoint_id":"{}","expires_at":{},{}"thing_name":"{}"}})",
        action, id, endpoint, expires, mac.empty() ? "" : fmt::format(R"("target_mac":"{}",)", mac),
        kThing);
    std::string sig = base::HexEncode(base::HmacSha256(key, canonical));
    return fmt::format(R"({{"action":"{}","command_id":"{}","endpoint_id":"{}","target_mac":"{}",)"
                       R"("expires_at":{},"thing_name":"{}","sig":"{}"}})",
                       action, id, endpoint, mac, expires, kThing, sig);
  }

  static std::string EventOf(const std::optional<std::string>& e) {
    if (!e) return "(none)";
    auto j = nlohmann::json::parse(*e);
    std::string out = j.value("event_type", "");
    if (j.contains("reason")) out += "/" + j.value("reason", "");
    return out;
  }

  testing::TempDir dir_;
  std::string state_ = dir_ / "state";
  std::string socket_ = dir_ / "run/agent.sock";
  std::string hostKey_;
  // When set, the daemon's view of hostKey_ is this file bound at its start.
  std::string hostKeyOnDisk_;
  std::string apiBase_;  // the fake cloud's address unless set
  testing::TestCA ca_;
  std::unique_ptr<testing::NetNamespace> host_, lan_;
  std::unique_ptr<testing::DbusLogind> logind_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::unique_ptr<testing::DatagramCatcher> peer_;
};

// Links through the CLI and waits until the session is online.
#define LINK_AND_WAIT_ONLINE(daemon, shadow)                                    \
  do {                                                                          \
    auto linked = Cli({"link"});                                                \
    ASSERT_EQ(linked.status, 0) << linked.out << linked.err << (daemon)->err(); \
    auto first = (shadow)->Next();                                              \
    ASSERT_TRUE(first);                                                         \
    ASSERT_NE(first->find(R"("online":true)"), std::string::npos) << *first;    \
  } while (0)

}  // namespace quillmere
