// The guarded transactions with the real systemd-creds and host key: a
// refresh carried out, an unlink confirmed after an intent, and a relink
// superseding an unlink intent, each read back by a fresh store.
#include <gtest/gtest.h>

#include "base/linux_env.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

// Skips when this machine's systemd-creds cannot encrypt with the host key.
#define REQUIRE_HOST_KEY()                                                                  \
  do {                                                                                      \
    auto probe = EncryptWithSystemdCreds(base::Context::Background(), "probe");             \
    if (!probe.ok()) {                                                                      \
      GTEST_SKIP() << "systemd-creds cannot encrypt with the host key here ("               \
                   << probe.error().Message() << "); run as root with systemd-creds setup"; \
    }                                                                                       \
  } while (0)

// Runs the guarded transactions on a store whose credentials go through SystemdCredsEnv over a
// real LinuxEnv, so they are encrypted with this machine's host key.
class RealCredsGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe runs first so the test is skipped, not failed, on a machine where host-key
    // encryption is unavailable.
    REQUIRE_HOST_KEY();
    // Save takes a mutable pointer, so it gets a copy and old_ keeps the values the tests compare
    // against.
    Config old = old_;
    ASSERT_OK(store_.Save(&old));
  }
  // A new store on the same directory first recovers any journal left behind, then loads, so each
  // test checks what is on disk rather than the first store's state.
  LoadResult Restart() {
    LinuxStore fresh(&env_, dir_);
    base::Error err = fresh.RecoverPendingTransaction();
    EXPECT_OK(err);
    return fresh.Load();
  }
  testing::TempDir tmp_;
  // dir_ is declared after tmp_, so tmp_ exists when dir_ is built from it.
  std::string dir_ = tmp_ / "store";
  base::LinuxEnv linux_;
  SystemdCredsEnv env_{&linux_};
  LinuxStore store_{&env_, dir_};
  Config old_ = testutil::SampleConfig("old");
};

TEST_F(RealCredsGuards, RefreshCarriedOut) {
  ASSERT_OK(store_.ArmRefreshGuard());
  Config next = old_;
  next.IotToken = base::Secret("iot-token-refreshed-real-0123456789");
  ASSERT_OK(store_.SaveRefreshed(&next));
  LoadResult r = Restart();
  ASSERT_OK(r.err);
  EXPECT_EQ(*r.config, next);
  // A finished refresh leaves only the state and credential files, with no journal or staging
  // file.
  EXPECT_EQ(testutil::ListDir(dir_), (std::vector<std::string>{"credentials.cred", "state.json"}));
}

TEST_F(RealCredsGuards, UnlinkConfirmedAfterIntent) {
  Config active = old_;
  active.UnlinkIntentArmed = active.BindingInvalid = true;
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  ASSERT_OK(store_.Clear());
  LoadResult r = Restart();
  ASSERT_OK(r.err);
  // After a confirmed unlink the store reads back as an empty Config and only state.json remains.
  EXPECT_EQ(*r.config, Config{});
  EXPECT_EQ(testutil::ListDir(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(RealCredsGuards, RelinkSupersedesAnUnlinkIntent) {
  Config active = old_;
  active.UnlinkIntentArmed = active.BindingInvalid = true;
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  Config next = testutil::SampleConfig("new");
  // The new binding carries a pending "relink" revocation of the old endpoint, built from the old
  // config's fields.
  ASSERT_OK(SetPendingRevoke(&next, old_.EndpointID, old_.ThingName, old_.UninstallToken.Clone(),
                             "relink", ""));
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  // Staging then promoting replaces the armed intent; after the restart the new config and its
  // credentials remain, with no journal.
  ASSERT_OK(store_.PromoteRelink(&active));
  LoadResult r = Restart();
  ASSERT_OK(r.err);
  EXPECT_EQ(*r.config, next);
  EXPECT_EQ(testutil::ListDir(dir_), (std::vector<std::string>{"credentials.cred", "state.json"}));
}

}  // namespace
}  // namespace quillmere::config
