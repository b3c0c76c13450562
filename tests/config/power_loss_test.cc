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

#include "base/linux_env.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "crash_kinds.h"
#include "crash_model.h"
#include "disk_recorder.h"
#include "store_test_util.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

using testutil::Kind;

// The real systemd-creds with the host key when this machine has one, the
// stand-in otherwise. Decryption is remembered per ciphertext: thousands of
// states hold the same few files, and a changed byte is a new ciphertext
// that the tool itself judges.
testutil::EnvCalls CrashCrypto(bool* real) {
  *real = EncryptWithSystemdCreds(base::Context::Background(), "probe").ok();
  if (!*real) return testutil::FakeCryptoHooks();
  testutil::EnvCalls h;
  auto seen = std::make_shared<std::map<std::string, base::Result<std::string>>>();
  h.decrypt = [seen](const base::Context& ctx,
                     const std::string& cipher) -> base::Result<base::Secret> {
    auto it = seen->find(cipher);
    if (it == seen->end()) {
      auto plain = DecryptWithSystemdCreds(ctx, cipher);
      it = seen->emplace(cipher, plain.ok() ? base::Result<std::string>(std::string(plain->view()))
                                            : base::Result<std::string>(plain.error()))
               .first;
    }
    if (!it->second.ok()) return it->second.error();
    return base::Secret(*it->second);
  };
  return h;
}

class PowerLoss : public ::testing::TestWithParam<Kind> {};

TEST_P(PowerLoss, EveryStateAtEveryPointSettlesOnThePath) {
  const Kind& kind = GetParam();
  bool real = false;
  base::LinuxEnv linux_env;
  SystemdCredsEnv creds(&linux_env);
  testutil::HookedEnv crypto(&creds, CrashCrypto(&real));
  testutil::RecordingEnv env(&crypto);
  auto started = std::chrono::steady_clock::now();
  testutil::ScratchDir tmp;
  testutil::Recorded run = testutil::RecordRun(env, kind, tmp.path().string());
  ASSERT_OK(run.err);
  if (std::getenv("QUILLMERE_CRASH_CALLS") != nullptr) {
    for (size_t i = 0; i < run.calls.size(); ++i) {
      std::cout << "  " << i + 1 << " " << testutil::Describe(run.calls[i]) << "\n";
    }
  }
  testutil::Judge judge(env, /*recoveryCrashes=*/true);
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

// A process killed between its rename and the flush of the directory
// leaves a change that a power cut may still undo. The next start-up acts on
// what it reads, so that must be durable by the time it returns.
TEST(StartUpFlush, WhatAnEarlierProcessLeftUnflushedIsDurableOnceStartUpReturns) {
  testutil::HookedEnv crypto(testutil::FakeCryptoHooks());
  testutil::RecordingEnv env_(&crypto);
  testutil::ScratchDir tmp;
  const std::string dir = tmp.path().string();
  Config cfg = testutil::SampleConfig();
  {
    LinuxStore s(&env_, dir);
    ASSERT_OK(s.Open());
    ASSERT_OK(s.Save(&cfg));
  }
  testutil::CrashModel model(dir, testutil::ReadImage(dir));
  {
    LinuxStore s(&env_, dir);
    ASSERT_OK(s.Open());
    testutil::DiskRecorder rec(env_);
    cfg.DiagnosticsUploadEnabled = false;
    ASSERT_OK(s.SaveMetadata(&cfg));
    std::vector<testutil::DiskCall> calls = rec.calls();
    // Killed before its last flush of the directory.
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().kind, testutil::DiskCall::kSyncDir);
    calls.pop_back();
    for (const auto& c : calls) ASSERT_TRUE(model.Apply(c)) << testutil::Describe(c);
  }
  ASSERT_GT(model.CrashImages().size(), 1u) << "the rename should not be durable yet";
  {
    LinuxStore s(&env_, dir);
    ASSERT_OK(s.Open());
    testutil::DiskRecorder rec(env_);
    StartUp start = s.RecoverAndLoad();
    ASSERT_OK(start.recovery);
    ASSERT_TRUE(start.loaded.config.has_value());
    EXPECT_FALSE(start.loaded.config->DiagnosticsUploadEnabled);
    for (const auto& c : rec.calls()) ASSERT_TRUE(model.Apply(c)) << testutil::Describe(c);
  }
  for (const testutil::DirImage& cut : model.CrashImages()) {
    EXPECT_EQ(cut, model.Current()) << "a power cut now leaves " << testutil::DescribeImage(cut);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PowerLoss, ::testing::ValuesIn(testutil::Kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::config
