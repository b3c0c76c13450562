// The daemon's LinuxStore as the link manager's Store.
#pragma once

#include <memory>

#include "config/store_linux.h"
#include "linkmgr/interfaces.h"

namespace quillmere::linkmgr {

// Implements the link manager's Store interface by delegation: each override maps one-to-one onto
// the LinuxStore method of the same name.
class LinuxStoreAdapter : public Store {
 public:
  // Ownership is shared, so the store stays alive at least as long as this adapter.
  explicit LinuxStoreAdapter(std::shared_ptr<config::LinuxStore> store)
      : store_(std::move(store)) {}

  base::Error PrepareMutation() override;
  base::Error SaveStaging(config::Config& cfg) override;
  base::Error Promote() override;
  base::Error Save(config::Config& cfg) override;
  base::Error DiscardStaging() override;
  base::Error SaveMetadata(const config::Config& cfg) override;

  base::Error ArmUnlinkIntent(config::Config& intent) override;
  base::Error DisarmUnlinkIntent(config::Config& prior) override;
  base::Error Clear() override;

  base::Error ArmRefreshGuard() override;
  base::Error DisarmRefreshGuard() override;
  base::Error SaveRefreshed(config::Config& cfg) override;

  config::PrepareRelinkResult PrepareRelink(const config::Config& current) override;
  base::Error SaveRelinkStaging(const config::Config& current, config::Config& next) override;
  base::Error DiscardRelinkStaging(const config::Config& current) override;
  base::Error PromoteRelink(const config::Config& current) override;

  // Gives callers the LinuxStore operations that the Store interface does not cover; the reference
  // stays valid while this adapter holds store_.
  config::LinuxStore& store() { return *store_; }

 private:
  std::shared_ptr<config::LinuxStore> store_;
};

}  // namespace quillmere::linkmgr
