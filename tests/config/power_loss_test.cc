// Power loss at every point of every kind of transaction: the run's disk
// calls are recorded, every state the disk may hold after a power cut at
// each point is built in a directory of its own, and the real start-up
// (Open, recovery, Load, twice) runs on it. The outcome must be one of the
// kind's path (the binding before, the binding after, or the pending guard
// the design names), never go back once the run has moved on, and be the
// one after the run once the run returned. Each of those recoveries is cut
// in turn by a power loss after each of its own calls, and the next start
// must come to the same outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include "config/hooks.h"
#include "config/systemd_creds_linux.h"
#include "crash_kinds.h"
#include "store_test_util.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

using testutil::Kind;

// The real systemd-creds with the host key when this machine has one, the
// stand-in otherwise. Decryption is remembered per ciphertext: thousands of
// states hold the same few files, and a changed byte is a new ciphertext
// that the tool itself judges.
StoreHooks CrashCrypto(bool* real) {
  *real = EncryptWithSystemdCreds(base::Context::Background(), "probe").ok();
  if (!*real) return testutil::FakeCryptoHooks();
  StoreHooks h;
  auto seen = std::make_shared<std::map<std::string, base::Result<std::string>>>();
  h.decrypt = [seen](const base::Context& ctx,
                     const std::string& cipher) -> base::Result<std::string> {
    auto it = seen->find(cipher);
    if (it == seen->end()) it = seen->emplace(cipher, DecryptWithSystemdCreds(ctx, cipher)).first;
    return it->second;
  };
  return h;
}

class PowerLoss : public ::testing::TestWithParam<Kind> {};

TEST_P(PowerLoss, EveryStateAtEveryPointSettlesOnThePath) {
  const Kind& kind = GetParam();
  bool real = false;
  ScopedStoreHooks crypto(CrashCrypto(&real));
  auto started = std::chrono::steady_clock::now();
  testutil::ScratchDir tmp;
  testutil::Recorded run = testutil::RecordRun(kind, tmp.path().string());
  ASSERT_OK(run.err);
  if (std::getenv("QUILLMERE_CRASH_CALLS") != nullptr) {
    for (size_t i = 0; i < run.calls.size(); ++i) {
      std::cout << "  " << i + 1 << " " << testutil::Describe(run.calls[i]) << "\n";
    }
  }
  testutil::Judge judge(/*recoveryCrashes=*/true);
  testutil::PowerLossStats stats;
  std::vector<std::string> v =
      testutil::CheckPowerLoss(kind, run, judge, testutil::Promise::kClean, &stats);
  const size_t images = stats.images;
  v.insert(v.end(), judge.problems().begin(), judge.problems().end());
  for (size_t i = 0; i < v.size() && i < 20; ++i) ADD_FAILURE() << v[i];
  EXPECT_TRUE(v.empty()) << v.size() << " violations";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  std::cout << "[ crash    ] " << kind.name << ": " << run.calls.size() << " disk calls, " << images
            << " crash states, " << judge.images() - images
            << " more after cut recoveries, at most " << stats.mostUnsynced
            << " directory changes unsynced at once, " << ms << " ms"
            << (real ? ", real systemd-creds" : ", stand-in encryption") << "\n";
  RecordProperty("disk_calls", static_cast<int>(run.calls.size()));
  RecordProperty("crash_states", static_cast<int>(images));
  RecordProperty("recovery_crash_states", static_cast<int>(judge.images() - images));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PowerLoss, ::testing::ValuesIn(testutil::Kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::config
