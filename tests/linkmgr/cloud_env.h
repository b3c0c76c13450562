// A manager wired to the HTTPS fake cloud agent API through the real
// adapters, over the real store on a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linkmgr/adapters.h"
#include "linkmgr/linkmgr.h"
#include "support/fake_cloud.h"
#include "support/ok.h"
#include "support/recording_logger.h"
#include "support/test_ca.h"
#include "test_env.h"

namespace quillmere::linkmgr::testenv {

// Each of these paths has a default route set in SetUp, and tests replace routes per path.
inline constexpr char kDeviceCodePath[] = "/agent/pairing/device-code";
inline constexpr char kTokenPath[] = "/agent/pairing/token";
inline constexpr char kBootstrapPath[] = "/agent/bootstrap";
inline constexpr char kUninstallPath[] = "/agent/uninstall";

// Status 201 carries the device code, user code and verification URIs, with expiresIn as the
// lifetime.
inline testing::FakeAnswer DeviceCodeAnswer(int expiresIn = 300) {
  return testing::FakeAnswer::Json(
      201,
      "{\"device_code\":\"dev-123\",\"user_code\":\"ABCD-EFGH\","
      "\"verification_uri\":\"https://portal.example.test/activate\","
      "\"verification_uri_complete\":\"https://portal.example.test/activate?c=ABCD-EFGH\","
      "\"expires_in\":" +
          std::to_string(expiresIn) + ",\"interval\":5}");
}
// The token poll's "not yet" answer.
inline testing::FakeAnswer Pending() {
  return testing::FakeAnswer::Json(200, "{\"error\":\"authorization_pending\"}");
}
// The token poll's approval, carrying the bootstrap token.
inline testing::FakeAnswer Approved() {
  return testing::FakeAnswer::Json(
      200, "{\"bootstrap_token\":\"boot-secret-1\",\"token_type\":\"bootstrap\"}");
}
// suffix goes into every field, so tests can tell bindings apart: "old" gives thing-old,
// endpoint-old and uninstall-secret-old.
inline testing::FakeAnswer BootstrapAnswer(const std::string& suffix = "new") {
  return testing::FakeAnswer::Json(
      200, "{\"iot_endpoint\":\"broker-" + suffix + ".iot.example.test\",\"thing_name\":\"thing-" +
               suffix + "\",\"iot_token\":\"iot-secret-" + suffix +
               "\",\"command_signing_key\":\"sign-secret-" + suffix +
               "\",\"iot_token_expires_at\":1900000000,\"uninstall_token\":\"uninstall-secret-" +
               suffix + "\",\"endpoint_id\":\"endpoint-" + suffix + "\"}");
}

// Records a session's events, from the session's task.
class EventLog {
 public:
  // The callback captures this, so the log must outlive every session it is given to. The lock is
  // needed because sessions call it from their own task.
  EventCallback Callback() {
    return [this](const PairingEvent& e) {
      std::lock_guard g(mu_);
      events_.push_back(e);
    };
  }
  std::vector<std::string> Kinds() const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.Kind);
    return out;
  }
  std::vector<PairingEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Returns "" when there are no events or the last one is not an error.
  std::string LastErrorCode() const {
    std::lock_guard g(mu_);
    return events_.empty() || events_.back().Kind != "error" ? "" : events_.back().ErrorCode;
  }

 private:
  mutable std::mutex mu_;
  std::vector<PairingEvent> events_;
};

class CloudSessionTest : public ::testing::Test {
 protected:
  // One CA serves the whole suite; every fake cloud and client in it uses the same one.
  static void SetUpTestSuite() { ca_ = new testing::TestCA(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // The default routes give a pairing that succeeds end to end and an uninstall that answers 204.
  void SetUp() override {
    crypto.emplace(store.env, FakeCryptoHooks());
    cloud = std::make_unique<testing::FakeCloud>(*ca_);
    cloud->Route(kDeviceCodePath, DeviceCodeAnswer());
    cloud->Route(kTokenPath, Approved());
    cloud->Route(kBootstrapPath, BootstrapAnswer());
    cloud->Route(kUninstallPath, testing::FakeAnswer::Json(204, ""));
  }
  // Stops the fake server before the members are destroyed.
  void TearDown() override { cloud->Stop(); }

  // Trusts the test CA through extra_ca_file, so HTTPS to the fake cloud verifies.
  std::shared_ptr<const cloud::HttpClient> Client(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return std::make_shared<cloud::HttpClient>(
        cloud::HttpClient::Options{.timeout = timeout, .extra_ca_file = ca_->ca_file()});
  }

  // The real adapters against the fake cloud. Waits between polls are only
  // recorded.
  void Wire(std::chrono::milliseconds bootstrapTimeout = std::chrono::seconds(10)) {
    // Sleep only appends to sleeps under sleepMu, so tests do not wait for real poll intervals.
    pairer = std::make_shared<HTTPPairer>();
    pairer->Client = Client();
    pairer->APIBase = cloud->base_url();
    pairer->Sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard g(sleepMu);
      sleeps.push_back(d);
    };
    bootstrapper = std::make_shared<HTTPBootstrapper>();
    // The bootstrap timeout is separate, so tests can shorten it alone.
    bootstrapper->Client = Client(bootstrapTimeout);
    bootstrapper->APIBase = cloud->base_url();
    revoker = std::make_shared<HTTPRevoker>();
    revoker->Client = Client();
    revoker->APIBase = cloud->base_url();
  }

  ManagerOptions Options(std::optional<config::Config> cfg = std::nullopt) {
    // Wires on first use, so tests that never call Wire still get adapters.
    if (!pairer) Wire();
    ManagerOptions o;
    o.Config = std::move(cfg);
    o.APIBase = cloud->base_url();
    o.AgentVersion = "0.1.1";
    o.Meta = [] {
      return DeviceMeta{
          "linux", "0.1.1", "estacao", "pt-BR", {{"eth0", "aa:bb:cc:dd:ee:ff", "ethernet", "up"}}};
    };
    o.Pairer = pairer;
    o.Bootstrapper = bootstrapper;
    o.Revoker = revoker;
    // Unlinked managers use the hooked store; Linked swaps in the faulty one.
    o.Store = store.hooked;
    o.Transport = transport;
    o.Log = &journal;
    return o;
  }

  // A manager over the real store, seeded with `cfg`, whose store calls go
  // through `faulty`.
  std::unique_ptr<Manager> Linked(config::Config cfg = SampleBinding()) {
    // Seeds through the real store directly, so no injected fault can affect the seed.
    EXPECT_OK(store.linuxStore->Save(&cfg)) << "seed";
    ManagerOptions o = Options(cfg);
    o.Store = faulty;
    return NewManager(std::move(o));
  }
  // Reads the real store directly, bypassing the faulty wrapper.
  std::optional<config::Config> Stored() { return store.linuxStore->Load().config; }

  std::vector<std::string> UninstallBodies() const {
    std::vector<std::string> out;
    for (const auto& r : cloud->RequestsTo(kUninstallPath)) out.push_back(r.body);
    return out;
  }

  // Owned by SetUpTestSuite and TearDownTestSuite; null outside the suite.
  inline static testing::TestCA* ca_ = nullptr;
  // What the managers log.
  testing::RecordingLogger journal;
  std::unique_ptr<testing::FakeCloud> cloud;
  StoreFixture store;
  // The stand-in for host-key encryption; reset for the real tool.
  std::optional<testing::HookedEnv::Replacement> crypto;
  // Wraps store.adapter, so store must be declared, and therefore built, before it.
  std::shared_ptr<FaultyStore> faulty = std::make_shared<FaultyStore>(store.adapter);
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<HTTPPairer> pairer;
  std::shared_ptr<HTTPBootstrapper> bootstrapper;
  std::shared_ptr<HTTPRevoker> revoker;
  // Guards sleeps, which the pairer's Sleep appends to from the session's task.
  std::mutex sleepMu;
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace quillmere::linkmgr::testenv
