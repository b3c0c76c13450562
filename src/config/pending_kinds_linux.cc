// The transaction kinds whose own steps are not part of this store yet
// (refresh guard, unlink clearing, relink supersession). Each reports the
// sentinel that keeps its journal pending and touches no file, so a journal
// of such a kind is preserved for the code that will finish it.
#include "config/store_linux.h"

namespace quillmere::config {

base::Error LinuxStore::recoverRefresh(const linuxTransaction&) {
  return ErrRefreshRecoveryPending;
}

base::Error LinuxStore::recoverConfirmedUnlink(const linuxTransaction&) {
  return ErrConfirmedUnlinkRecoveryPending;
}

base::Error LinuxStore::recoverSupersession(const linuxTransaction&) {
  return ErrRelinkRecoveryPending;
}

base::Error LinuxStore::prepareRefreshSupersession() { return ErrRefreshRecoveryPending; }

base::Error LinuxStore::promoteRelinkSupersession(const linuxTransaction&) {
  return ErrRelinkRecoveryPending;
}

}  // namespace quillmere::config
