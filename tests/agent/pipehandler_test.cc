// The request handler's consent and unlink answers over a real manager and
// store on a temporary directory.
#include "agent/pipehandler.h"

#include <gtest/gtest.h>

#include "config/hooks.h"
#include "config/store_linux.h"
#include "ipc/protocol.h"
#include "linkmgr/linux_store_adapter.h"
#include "support/temp_dir.h"

namespace quillmere::agent {
namespace {

// Reversible stand-in for host-key encryption.
config::StoreHooks FakeCrypto() {
  config::StoreHooks h;
  h.encrypt = [](const base::Context&, const std::string& plain) -> base::Result<std::string> {
    std::string out = "FAKE";
    for (char c : plain) out += static_cast<char>(c ^ 0x33);
    return out;
  };
  h.decrypt = [](const base::Context&, const std::string& cipher) -> base::Result<std::string> {
    std::string out;
    for (size_t i = 4; i < cipher.size(); ++i) out += static_cast<char>(cipher[i] ^ 0x33);
    return out;
  };
  return h;
}

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    linkmgr::ManagerOptions o;
    o.AgentVersion = "0.1.1";
    o.Store = std::make_shared<linkmgr::LinuxStoreAdapter>(
        std::make_shared<config::LinuxStore>(dir.path().string()));
    manager = linkmgr::NewManager(std::move(o));
    handler = std::make_unique<pipeHandler>(*manager, [this](bool enabled, const std::string& s) {
      published.push_back((enabled ? "on/" : "off/") + s);
    });
  }

  config::ScopedStoreHooks crypto{FakeCrypto()};
  testing::TempDir dir;
  std::unique_ptr<linkmgr::Manager> manager;
  std::unique_ptr<pipeHandler> handler;
  std::vector<std::string> published;
};

TEST_F(HandlerTest, ConsentIsAlwaysRecordedAndPublishedAsAppSettings) {
  for (std::string source : {"", "portal", "app_settings"}) {
    ASSERT_FALSE(handler->SetDiagnosticsConsent(base::Context::Background(), true, source));
  }
  EXPECT_EQ(published,
            (std::vector<std::string>{"on/app_settings", "on/app_settings", "on/app_settings"}));
  EXPECT_EQ(manager->Config().DiagnosticsConsentSource, "app_settings");
  auto loaded = config::LinuxStore(dir.path().string()).Load();
  ASSERT_TRUE(loaded.config);
  EXPECT_TRUE(loaded.config->DiagnosticsUploadEnabled);
}

TEST_F(HandlerTest, UnlinkOfNothingIsNotLinked) {
  base::Error err = handler->Unlink(base::Context::Background());
  EXPECT_EQ(ipc::CodeOf(err), "not_linked");
}

}  // namespace
}  // namespace quillmere::agent
