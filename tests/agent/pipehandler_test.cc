// The request handler's consent and unlink answers over a real manager and
// store on a temporary directory.
#include "agent/pipehandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/operations.h"
#include "agent/service_linux.h"
#include "config/store_linux.h"
#include "ipc/protocol.h"
#include "linkmgr/adapters.h"
#include "linkmgr/linux_store_adapter.h"
#include "support/fake_cloud.h"
#include "support/hooked_env.h"
#include "support/ok.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quillmere::agent {
namespace {

// Reversible stand-in for host-key encryption.
testing::EnvCalls FakeCrypto() {
  // The fake cipher prefixes "FAKE" and XORs each byte with 0x33. Decrypting skips those four
  // bytes and applies the same XOR, so decrypt(encrypt(s)) gives back s; for example "a" (0x61) is
  // stored as "FAKER".
  testing::EnvCalls h;
  h.encrypt = [](const base::Context&, const base::Secret& plain) -> base::Result<std::string> {
    std::string out = "FAKE";
    for (char c : plain.view()) out += static_cast<char>(c ^ 0x33);
    return out;
  };
  h.decrypt = [](const base::Context&, const std::string& cipher) -> base::Result<base::Secret> {
    std::string out;
    // Starting at index 4 drops the "FAKE" prefix, so a cipher of four bytes or fewer decrypts to
    // an empty secret.
    for (size_t i = 4; i < cipher.size(); ++i) out += static_cast<char>(cipher[i] ^ 0x33);
    return base::Secret(std::move(out));
  };
  return h;
}

// The fixture builds a real manager whose store writes under the temporary directory through the
// hooked environment. The handler's consent callback records each change in published as "on/" or
// "off/" followed by the source.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    linkmgr::ManagerOptions o;
    o.AgentVersion = "0.1.1";
    o.Store = std::make_shared<linkmgr::LinuxStoreAdapter>(
        std::make_shared<config::LinuxStore>(&env, dir.path().string()));
    manager = linkmgr::NewManager(std::move(o));
    handler = std::make_unique<pipeHandler>(*manager, [this](bool enabled, const std::string& s) {
      published.push_back((enabled ? "on/" : "off/") + s);
    });
  }

  testing::HookedEnv env{FakeCrypto()};
  testing::TempDir dir;
  std::unique_ptr<linkmgr::Manager> manager;
  // The handler is built over *manager and is declared after it, so it is destroyed before the
  // manager.
  std::unique_ptr<pipeHandler> handler;
  std::vector<std::string> published;
};

TEST_F(HandlerTest, ConsentIsAlwaysRecordedAndPublishedAsAppSettings) {
  // Each source, including the empty one, is recorded and published as "app_settings", which gives
  // three identical "on/app_settings" entries.
  for (std::string source : {"", "portal", "app_settings"}) {
    ASSERT_OK(handler->SetDiagnosticsConsent(base::Context::Background(), true, source));
  }
  EXPECT_EQ(published,
            (std::vector<std::string>{"on/app_settings", "on/app_settings", "on/app_settings"}));
  EXPECT_EQ(manager->Config().DiagnosticsConsentSource, "app_settings");
  // A second store over the same directory reads the file back, which shows that the consent
  // reached disk and not only the manager's memory.
  auto loaded = config::LinuxStore(&env, dir.path().string()).Load();
  ASSERT_TRUE(loaded.config);
  EXPECT_TRUE(loaded.config->DiagnosticsUploadEnabled);
}

TEST_F(HandlerTest, UnlinkOfNothingIsNotLinked) {
  // With no binding saved, Unlink fails with the ipc code "not_linked".
  base::Error err = handler->Unlink(base::Context::Background());
  EXPECT_EQ(ipc::CodeOf(err), "not_linked");
}

// Status reads the settings file afresh; one that is refused (here a FIFO,
// which must not hold the request) costs only the language, with a warning.
TEST_F(HandlerTest, StatusLanguageFromTheSettingsFile) {
  testing::RecordingLogger log;
  handler->log = &log;
  std::string path = dir / "settings.json";
  // Only the third operation, the settings loader, is replaced, so that Status reads this file.
  ScopedOperations settingsHere(
      {nullptr, nullptr, [path] { return settings::Load(path); }, nullptr});
  std::ofstream(path) << R"({"language":"es"})";
  EXPECT_EQ(handler->Status(base::Context::Background()).language, "es");
  EXPECT_TRUE(log.lines().empty());

  std::filesystem::remove(path);
  // A FIFO in place of the file makes the load fail. Status still answers with state "unlinked"
  // and an empty language, and logs exactly one warning.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ipc::StatusPayload s = handler->Status(base::Context::Background());
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.state, "unlinked");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "WARNING: Falha ao carregar settings locais; status segue sem idioma: settings: read file: "))
      << log.lines()[0];
}

// A revocation still owed is sent once at start, removed once the cloud
// confirms it, and the loop ends as soon as it is stopped.
TEST(RetryPendingRevokeLoop, SendsAtOnceAndStopsPromptly) {
  using namespace std::chrono_literals;
  testing::HookedEnv env{FakeCrypto()};
  testing::TempDir dir;
  testing::TestCA ca;
  testing::FakeCloud cloud(ca);
  cloud.Route("/agent/uninstall", testing::FakeAnswer::Json(204, ""));
  auto store = std::make_shared<config::LinuxStore>(&env, dir.path().string());
  config::Config owed;
  owed.ApiBase = "https://api.example.test";
  owed.IotEndpoint = "broker.iot.example.test";
  owed.ThingName = "thing-n";
  owed.IotToken = base::Secret("iot-n");
  owed.CommandSigningKey = base::Secret("key-n");
  owed.EndpointID = "ep-n";
  owed.UninstallToken = base::Secret("uninstall-n");
  // The current binding also carries a revocation owed for the old endpoint, thing and uninstall
  // token. The manager starts from this config, and the store keeps the same copy.
  ASSERT_OK(config::SetPendingRevoke(&owed, "ep-old", "thing-old", base::Secret("uninstall-old"),
                                     "relink", ""));
  ASSERT_OK(store->Save(&owed));
  auto revoker = std::make_shared<linkmgr::HTTPRevoker>();
  // The client trusts the test CA, so its HTTPS calls reach the fake cloud's routes.
  revoker->Client = std::make_shared<cloud::HttpClient>(
      cloud::HttpClient::Options{.timeout = 10s, .extra_ca_file = ca.ca_file()});
  revoker->APIBase = cloud.base_url();
  linkmgr::ManagerOptions o;
  o.Config = owed;
  o.Revoker = revoker;
  o.Store = std::make_shared<linkmgr::LinuxStoreAdapter>(store);
  auto manager = linkmgr::NewManager(std::move(o));

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { retryPendingRevokeLoop(ctx, *manager); });
  EXPECT_TRUE(cloud.WaitForRequests("/agent/uninstall", 1, 10s));
  // The manager reports nothing when the attempt ends; its binding shows it.
  for (int i = 0; i < 500 && manager->Config().PendingRevoke; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The time is measured from the cancel to the join, and the loop must stop in under 2 s.
  auto start = std::chrono::steady_clock::now();
  stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cloud.Stop();
  // There is exactly one uninstall request, and the pending revoke is cleared both in memory and
  // in the stored file.
  EXPECT_EQ(cloud.RequestsTo("/agent/uninstall").size(), 1u);
  EXPECT_FALSE(manager->Config().PendingRevoke);
  EXPECT_FALSE(store->Load().config->PendingRevoke);
}

}  // namespace
}  // namespace quillmere::agent
