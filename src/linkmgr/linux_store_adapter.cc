/*
 * Forwards each Store call of the link manager to the shared config::LinuxStore, turning reference
 * arguments into the pointers the store's methods take and returning its error or result
 * unchanged. The adapter adds no state or checks of its own, so the order of calls and the
 * transaction rules are those kept by the store and by the manager that drives it.
 */
#include "linkmgr/linux_store_adapter.h"

namespace quillmere::linkmgr {

base::Error LinuxStoreAdapter::PrepareMutation() { return store_->PrepareMutation(); }
base::Error LinuxStoreAdapter::SaveStaging(config::Config& cfg) {
  return store_->SaveStaging(&cfg);
}
base::Error LinuxStoreAdapter::Promote() { return store_->Promote(); }
base::Error LinuxStoreAdapter::Save(config::Config& cfg) { return store_->Save(&cfg); }
base::Error LinuxStoreAdapter::DiscardStaging() { return store_->DiscardStaging(); }
base::Error LinuxStoreAdapter::SaveMetadata(const config::Config& cfg) {
  return store_->SaveMetadata(&cfg);
}

base::Error LinuxStoreAdapter::ArmUnlinkIntent(config::Config& intent) {
  return store_->ArmUnlinkIntent(&intent);
}
// The prior config is the binding put back when the intent is withdrawn, so it must be the one
// held before ArmUnlinkIntent.
base::Error LinuxStoreAdapter::DisarmUnlinkIntent(config::Config& prior) {
  return store_->DisarmUnlinkIntent(&prior);
}
base::Error LinuxStoreAdapter::Clear() { return store_->Clear(); }

base::Error LinuxStoreAdapter::ArmRefreshGuard() { return store_->ArmRefreshGuard(); }
base::Error LinuxStoreAdapter::DisarmRefreshGuard() { return store_->DisarmRefreshGuard(); }
base::Error LinuxStoreAdapter::SaveRefreshed(config::Config& cfg) {
  return store_->SaveRefreshed(&cfg);
}

// The whole result is passed through, the flag beside the error included, so the caller can act on
// a superseded guard even when err is set.
config::PrepareRelinkResult LinuxStoreAdapter::PrepareRelink(const config::Config& current) {
  return store_->PrepareRelink(&current);
}
base::Error LinuxStoreAdapter::SaveRelinkStaging(const config::Config& current,
                                                 config::Config& next) {
  return store_->SaveRelinkStaging(&current, &next);
}
base::Error LinuxStoreAdapter::DiscardRelinkStaging(const config::Config& current) {
  return store_->DiscardRelinkStaging(&current);
}
base::Error LinuxStoreAdapter::PromoteRelink(const config::Config& current) {
  return store_->PromoteRelink(&current);
}

}  // namespace quillmere::linkmgr
