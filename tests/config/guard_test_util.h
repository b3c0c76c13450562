// Fixture of the guard tests: a store directory holding the "old" binding,
// fake host-key encryption, and a snapshot of every file to prove that a
// refused call changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/durable.h"
#include "config/journal.h"
#include "config/store_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config::testutil {

// Replacements of one call.
inline EnvCalls WriteHook(decltype(EnvCalls::writeFile) f) {
  EnvCalls h;
  h.writeFile = std::move(f);
  return h;
}
inline EnvCalls SyncHook(decltype(EnvCalls::syncDir) f) {
  EnvCalls h;
  h.syncDir = std::move(f);
  return h;
}
inline EnvCalls RemoveHook(decltype(EnvCalls::remove) f) {
  EnvCalls h;
  h.remove = std::move(f);
  return h;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config old = old_;
    ASSERT_OK(store_.Save(&old));
  }
  std::string dirPath() const { return tmp_.path().string(); }
  std::string path(const std::string& name) const { return dirPath() + "/" + name; }

  // Name -> content of every file in the directory.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& n : ListDir(dirPath())) out[n] = ReadFile(path(n));
    return out;
  }

  linuxTransaction Journal() const {
    auto tx = store_.TEST_readJournal();
    EXPECT_OK(tx);
    return tx.ok() ? *tx : linuxTransaction{};
  }

  void PutJournal(const linuxTransaction& tx) {
    WriteFile(store_.journalPath(), encodeTransaction(tx));
  }

  // The link manager's copy of the old binding, with an armed intent or not.
  Config Active(bool intent = false) const {
    Config c = old_;
    c.UnlinkIntentArmed = intent;
    c.BindingInvalid = intent;
    return c;
  }

  Config Relinked() const {
    Config c = SampleConfig("new");
    EXPECT_OK(SetPendingRevoke(&c, old_.EndpointID, old_.ThingName, old_.UninstallToken.Clone(),
                               "relink", ""));
    return c;
  }

  ::quillmere::testing::TempDir tmp_;
  HookedEnv env_{FakeCryptoHooks()};
  LinuxStore store_{&env_, tmp_.path().string()};
  Config old_ = SampleConfig("old");
};

}  // namespace quillmere::config::testutil
