// Secrets that pass through the agent are overwritten before their memory
// goes back to the allocator, on every way out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/operations.h"
#include "agent/refresh.h"
#include "agent/runtime.h"
#include "base/secret.h"
#include "config/systemd_creds_linux.h"
#include "linkmgr/cloud_env.h"
#include "support/freed_watch.h"
#include "support/ok.h"
#include "support/temp_dir.h"
#include "transport/documents.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FreedSecretWatch;

// A run of this many bytes of a secret in freed memory is a leak.
constexpr size_t kWindow = 12;

// Longer than any string kept inside a std::string object itself.
constexpr std::string_view kBootstrapToken = "bst-wipe-Qz7Wm3Kx9Rb2Lp5THj4Vn8Yc";

// Approves at once with the bootstrap token, made afresh on the heap so
// that the session holds the only copy.
class ApprovingPairer : public linkmgr::Pairer {
 public:
  base::Result<base::Secret> PollForApproval(const base::Context&, const std::string&,
                                             std::chrono::seconds) override {
    return base::Secret(kBootstrapToken);
  }
  base::Result<linkmgr::DeviceCode> RequestDeviceCode(const base::Context&,
                                                      const linkmgr::DeviceMeta&) override {
    return linkmgr::DeviceCode{"dev-1", "ABCD-EFGH", "https://portal.example.test/a", "", 300, 5};
  }
};

// Never reached on the ways out under test.
class UnreachedBootstrapper : public linkmgr::Bootstrapper {
 public:
  base::Result<cloud::BootstrapResult> Bootstrap(const base::Context&,
                                                 const base::Secret&) override {
    ADD_FAILURE() << "bootstrap reached";
    return base::Error::New("bootstrap reached");
  }
};

class Wipes : public linkmgr::testenv::CloudSessionTest {};

// Between approval and bootstrap a session can still fail; the bootstrap
// token it holds is overwritten on each of those ways out.
TEST_F(Wipes, BootstrapTokenOnFailuresBeforeTheBootstrap) {
  const base::Error full = base::Error::New("config: disco cheio");
  struct Case {
    const char* name;
    bool relink;
    std::function<void()> breakStore;
  } cases[] = {
      {"pairing: the store gate refuses after approval", false,
       [&] {
         auto gates = std::make_shared<int>(0);
         store.hooked->before = [&, gates](const std::string& call) {
           return call == "PrepareMutation" && ++*gates == 2 ? full : base::Error{};
         };
       }},
      {"relink: arming the guard fails", true, [&] { faulty->fail["ArmRefreshGuard"] = full; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.hooked->before = nullptr;
    faulty->fail.clear();
    c.breakStore();
    linkmgr::ManagerOptions o = c.relink ? Options(linkmgr::testenv::SampleBinding()) : Options();
    if (c.relink) {
      config::Config cfg = linkmgr::testenv::SampleBinding();
      ASSERT_OK(store.linuxStore->Save(&cfg));
      o.Store = faulty;
    }
    o.Pairer = std::make_shared<ApprovingPairer>();
    o.Bootstrapper = std::make_shared<UnreachedBootstrapper>();
    auto m = linkmgr::NewManager(std::move(o));
    base::Error err;
    bool leaked;
    {
      FreedSecretWatch watch(kBootstrapToken);
      err = c.relink ? m->StartRelink(base::Context::Background(), nullptr)
                     : m->StartPairing(base::Context::Background(), nullptr);
      leaked = watch.Seen();
    }
    EXPECT_TRUE(base::Is(err, full)) << err.Message();
    EXPECT_FALSE(leaked);
  }
}

// What the cloud sends while pairing: the bootstrap token in the approval,
// the binding's secrets in the bootstrap answer. Once the caller drops
// them, no copy is left in freed memory.
TEST_F(Wipes, PairingAnswers) {
  constexpr std::string_view kIotToken = "iot-wipe-Uv3Hs8Ld1Wq6Kt2ZYe7Cb4Np";
  cloud->Route(linkmgr::testenv::kTokenPath,
               testing::FakeAnswer::Json(
                   200, fmt::format(R"({{"bootstrap_token":"{}","token_type":"bootstrap"}})",
                                    kBootstrapToken)));
  cloud->Route(
      linkmgr::testenv::kBootstrapPath,
      testing::FakeAnswer::Json(
          200, fmt::format(R"({{"iot_endpoint":"broker.iot.example.test","thing_name":"thing-w",)"
                           R"("iot_token":"{}","command_signing_key":"sgk-w-1234567890abcdef",)"
                           R"("iot_token_expires_at":1900000000,)"
                           R"("uninstall_token":"uni-w-1234567890abcdef","endpoint_id":"ep-w"}})",
                           kIotToken)));
  Wire();
  {
    FreedSecretWatch watch(kBootstrapToken);
    {
      auto token = pairer->PollForApproval(base::Context::Background(), "dev-1", 5s);
      ASSERT_OK(token);
      EXPECT_EQ(*token, kBootstrapToken);
    }
    EXPECT_FALSE(watch.Seen());
  }
  {
    FreedSecretWatch watch(kIotToken);
    {
      auto binding = bootstrapper->Bootstrap(base::Context::Background(), base::Secret("bst-1"));
      ASSERT_OK(binding);
      EXPECT_EQ(binding->iot_token, kIotToken);
    }
    EXPECT_FALSE(watch.Seen());
  }
}

// The refresh answer carries the new token and key; whatever becomes of
// the answer, neither is left in memory the refresh gave back.
TEST_F(Wipes, RefreshAnswer) {
  constexpr std::string_view kNewToken = "iot-wipe-Tg5Xb2Wk7Mr9Qh4NBw6Nc1Tz";
  constexpr std::string_view kNewKey = "sgk-wipe-Pd8Lz3Jv6Cw1Ny5BMx9Dq4Rv";
  struct Case {
    const char* name;
    std::string body;
    agent::RefreshClass want;
  } cases[] = {
      {"success",
       fmt::format(R"({{"iot_token":"{}","command_signing_key":"{}","expires_at":4102444800}})",
                   kNewToken, kNewKey),
       agent::RefreshClass::kSuccess},
      {"incomplete", fmt::format(R"({{"iot_token":"{}","expires_at":4102444800}})", kNewToken),
       agent::RefreshClass::kAmbiguous},
      {"a member of the wrong type",
       fmt::format(R"({{"iot_token":"{}","command_signing_key":"{}","expires_at":"never"}})",
                   kNewToken, kNewKey),
       agent::RefreshClass::kAmbiguous},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Route("/agent/token/refresh", testing::FakeAnswer::Json(200, c.body));
    config::Config binding = linkmgr::testenv::SampleBinding();
    binding.ApiBase = cloud->base_url();
    binding.IotTokenExpiresAt = 1;
    bool tokenLeaked, keyLeaked;
    agent::RefreshClass got;
    {
      // One secret per run: the watch looks for one at a time.
      for (std::string_view secret : {kNewToken, kNewKey}) {
        FreedSecretWatch watch(secret, kWindow);
        {
          config::Config copy = binding;
          agent::RefreshAttempt a =
              agent::maybeRefreshCredentials(*client, copy, copy.IotToken, copy.CommandSigningKey,
                                             std::chrono::system_clock::now());
          got = a.result;
        }
        (secret == kNewToken ? tokenLeaked : keyLeaked) = watch.Seen();
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(tokenLeaked);
    EXPECT_FALSE(keyLeaked);
  }
}

// The binding's secrets on their way to the disk, the broker and the cloud:
// no piece of them is left in memory given back, whichever path they took.
TEST_F(Wipes, NoPieceOfABindingSecretIsFreed) {
  constexpr std::string_view kToken = "iot-wipe-Ab3Cd5Ef7Gh9Jk2Lm4Np6Qr";
  constexpr std::string_view kUninstall = "uni-wipe-Zx8Yw6Vu4Ts2Rq9Po7Nm5Lk";
  Wire();
  auto binding = [&] {
    config::Config c = linkmgr::testenv::SampleBinding();
    c.ApiBase = cloud->base_url();
    c.IotToken = base::Secret(kToken);
    c.UninstallToken = base::Secret(kUninstall);
    return c;
  };
  struct Case {
    const char* name;
    std::string_view secret;
    std::function<void()> run;
  } cases[] = {
      {"the store saves and loads the binding", kToken,
       [&] {
         config::Config c = binding();
         ASSERT_OK(store.linuxStore->Save(&c));
         config::LoadResult loaded = store.linuxStore->Load();
         ASSERT_OK(loaded.err);
         EXPECT_EQ(loaded.config->IotToken, kToken);
       }},
      {"the systemd-creds tool's output", kToken,
       [&] {
         // The token first, in text of several pipe reads: the capture
         // grows while it holds the token. A stand-in tool hands the input
         // back.
         std::string text(4 * 16384, '.');
         text.replace(0, kToken.size(), kToken);
         base::Secret input(std::move(text));
         auto out = config::runCredsTool("/bin/cat", base::Context::Background(), {}, input.view());
         ASSERT_OK(out);
         EXPECT_EQ(*out, input);
       }},
      {"the broker's user name", kToken,
       [&] { EXPECT_FALSE(transport::MqttUserName(kToken).empty()); }},
      {"a revocation sent to the cloud", kUninstall,
       [&] {
         config::RevokeRequest r{"endpoint-w", "thing-w", base::Secret(kUninstall), "unlink", ""};
         EXPECT_OK(revoker->Revoke(base::Context::Background(), r));
       }},
      {"an unlink", kUninstall,
       [&] {
         auto m = Linked(binding());
         EXPECT_OK(m->Unlink(base::Context::Background()));
       }},
      {"a refresh request", kUninstall,
       [&] {
         cloud->Route("/agent/token/refresh", testing::FakeAnswer::Json(500, "{}"));
         config::Config c = binding();
         c.IotTokenExpiresAt = 1;
         agent::RefreshAttempt a = agent::maybeRefreshCredentials(
             *Client(), c, c.IotToken, c.CommandSigningKey, std::chrono::system_clock::now());
         EXPECT_EQ(a.result, agent::RefreshClass::kAmbiguous);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(testing::FreesSecret(c.secret, kWindow, c.run));
  }
  EXPECT_EQ(UninstallBodies().size(), 2u);
}

// A SecureOn password from settings.json to the wire: neither its text nor
// its bytes are left in memory given back.
TEST(WipesWake, SecureOnPassword) {
  constexpr std::string_view kText = "5e:c0:0e:91:a7:3d";
  constexpr std::string_view kBytes = "\x5e\xc0\x0e\x91\xa7\x3d";
  testing::TempDir dir;
  const std::string path = dir / "settings.json";
  std::ofstream(path) << R"({"wake_targets":{"02:77:00:00:00:09":{"secureon":")" << kText
                      << R"("}}})";
  ::chmod(path.c_str(), 0600);
  base::NopLogger log;
  agent::agent a(log);
  agent::Operations o;
  o.settingsLoader = [&] { return settings::Load(path); };
  o.relaySubnets = [] { return base::Result<std::vector<std::string>>({"127.0.0.1/32"}); };
  agent::ScopedOperations guard(o);
  for (std::string_view secret : {kText, kBytes}) {
    EXPECT_FALSE(testing::FreesSecret(secret, kWindow, [&] {
      auto w = a.localWake("02:77:00:00:00:09");
      EXPECT_TRUE(w.ok());
    })) << (secret == kText ? "text" : "bytes");
  }
}

}  // namespace
}  // namespace quillmere
