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

}  // namespace quillmere::linkmgr
