// Shared pieces of the link manager tests: a recording transport, a store
// on a temporary directory with a reversible stand-in for host-key
// encryption, and a sample binding.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/linux_env.h"
#include "config/store_linux.h"
#include "config/systemd_creds_linux.h"
#include "linkmgr/interfaces.h"
#include "linkmgr/linux_store_adapter.h"
#include "support/hooked_env.h"
#include "support/temp_dir.h"

namespace quillmere::linkmgr::testenv {

// Records Connect and Disconnect in the order they happen, from any task.
class RecordingTransport : public Transport {
 public:
  void Connect() override { Add("connect"); }
  void Disconnect() override { Add("disconnect"); }

  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Waits until `n` calls were recorded (true) or `timeout` passed.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  void Add(std::string what) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(what));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

using testing::FakeCryptoHooks;

// Passes every call of the whole Store to the real one through Run, which a
// test store overrides to record, delay or replace a call.
class PassingStore : public Store {
 public:
  explicit PassingStore(std::shared_ptr<LinuxStoreAdapter> inner) : inner_(std::move(inner)) {}

  base::Error PrepareMutation() override {
    return Run("PrepareMutation", [&] { return inner_->PrepareMutation(); });
  }
  base::Error SaveStaging(config::Config& c) override {
    return Run("SaveStaging", [&] { return inner_->SaveStaging(c); });
  }
  base::Error Promote() override {
    return Run("Promote", [&] { return inner_->Promote(); });
  }
  base::Error Save(config::Config& c) override {
    return Run("Save", [&] { return inner_->Save(c); });
  }
  base::Error DiscardStaging() override {
    return Run("DiscardStaging", [&] { return inner_->DiscardStaging(); });
  }
  base::Error SaveMetadata(const config::Config& c) override {
    return Run("SaveMetadata", [&] { return inner_->SaveMetadata(c); });
  }
  base::Error ArmUnlinkIntent(config::Config& c) override {
    return Run("ArmUnlinkIntent", [&] { return inner_->ArmUnlinkIntent(c); });
  }
  base::Error DisarmUnlinkIntent(config::Config& c) override {
    return Run("DisarmUnlinkIntent", [&] { return inner_->DisarmUnlinkIntent(c); });
  }
  base::Error Clear() override {
    return Run("Clear", [&] { return inner_->Clear(); });
  }
  base::Error ArmRefreshGuard() override {
    return Run("ArmRefreshGuard", [&] { return inner_->ArmRefreshGuard(); });
  }
  base::Error DisarmRefreshGuard() override {
    return Run("DisarmRefreshGuard", [&] { return inner_->DisarmRefreshGuard(); });
  }
  base::Error SaveRefreshed(config::Config& c) override {
    return Run("SaveRefreshed", [&] { return inner_->SaveRefreshed(c); });
  }
  config::PrepareRelinkResult PrepareRelink(const config::Config& c) override {
    config::PrepareRelinkResult r;
    r.err = Run("PrepareRelink", [&] {
      r = inner_->PrepareRelink(c);
      return r.err;
    });
    return r;
  }
  base::Error SaveRelinkStaging(const config::Config& current, config::Config& next) override {
    return Run("SaveRelinkStaging", [&] { return inner_->SaveRelinkStaging(current, next); });
  }
  base::Error DiscardRelinkStaging(const config::Config& current) override {
    return Run("DiscardRelinkStaging", [&] { return inner_->DiscardRelinkStaging(current); });
  }
  base::Error PromoteRelink(const config::Config& current) override {
    return Run("PromoteRelink", [&] { return inner_->PromoteRelink(current); });
  }

 protected:
  virtual base::Error Run(const std::string& call, const std::function<base::Error()>& fn) = 0;

 private:
  std::shared_ptr<LinuxStoreAdapter> inner_;
};

// Records every call; a test can run something before a call or replace
// its result.
class HookedStore : public PassingStore {
 public:
  using PassingStore::PassingStore;

  // Runs before the named call (the name of the Store method); a non-empty
  // result replaces the call.
  std::function<base::Error(const std::string& call)> before;

  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 protected:
  base::Error Run(const std::string& call, const std::function<base::Error()>& fn) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back(call);
    }
    if (before) {
      if (base::Error e = before(call)) return e;
    }
    return fn();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A failure injected into a named call; `calls` records, in order, the
// calls beyond the plain staging ones (PrepareMutation, SaveStaging,
// Promote, DiscardStaging pass unrecorded and cannot be failed).
class FaultyStore : public PassingStore {
 public:
  using PassingStore::PassingStore;
  std::map<std::string, base::Error> fail;
  std::vector<std::string> calls;

 protected:
  base::Error Run(const std::string& name, const std::function<base::Error()>& fn) override {
    if (name == "PrepareMutation" || name == "SaveStaging" || name == "Promote" ||
        name == "DiscardStaging") {
      return fn();
    }
    calls.push_back(name);
    if (auto it = fail.find(name); it != fail.end()) return it->second;
    return fn();
  }
};

// A store directory with the real LinuxStore behind a HookedStore. The
// store's Env has the real systemd-creds until a test replaces its host key.
struct StoreFixture {
  testing::TempDir dir;
  base::LinuxEnv linuxEnv;
  config::SystemdCredsEnv credsEnv{&linuxEnv};
  testing::HookedEnv env{&credsEnv, {}};
  std::shared_ptr<config::LinuxStore> linuxStore =
      std::make_shared<config::LinuxStore>(&env, dir.path().string());
  std::shared_ptr<LinuxStoreAdapter> adapter = std::make_shared<LinuxStoreAdapter>(linuxStore);
  std::shared_ptr<HookedStore> hooked = std::make_shared<HookedStore>(adapter);

  bool Exists(const std::string& name) const { return std::filesystem::exists(dir.path() / name); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void WriteFile(const std::string& name, const std::string& data) const {
    std::ofstream out(dir.path() / name, std::ios::binary | std::ios::trunc);
    out << data;
  }
};

inline config::Config SampleBinding(const std::string& suffix = "a") {
  config::Config c;
  c.ApiBase = "https://api.example.test";
  c.IotEndpoint = "broker-" + suffix + ".iot.example.test";
  c.ThingName = "thing-" + suffix;
  c.IotToken = base::Secret("iot-token-secret-" + suffix);
  c.CommandSigningKey = base::Secret("signing-key-secret-" + suffix);
  c.IotTokenExpiresAt = 1900000000;
  c.EndpointID = "endpoint-" + suffix;
  c.UninstallToken = base::Secret("uninstall-token-secret-" + suffix);
  return c;
}

}  // namespace quillmere::linkmgr::testenv
