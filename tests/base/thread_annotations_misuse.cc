// Not a test executable: scripts/thread-safety compiles this file with
// clang's -verify, which passes only when each misuse below is reported
// exactly where its comment expects and nothing else is. It shows the
// lock annotations are live: were the macros empty, every mark would go
// unmet and the check would fail.
#include "base/mutex.h"

namespace {

using quillmere::base::CondVar;
using quillmere::base::Mutex;
using quillmere::base::MutexLock;

// The marks must stay on the lines they describe.
// clang-format off
class Account {
 public:
  void Deposit(int n) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    addLocked(n);
    cv_.NotifyAll();
  }

  // What the annotations allow: a wait under the lock, a stretch unlocked.
  int AwaitFunds() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    while (balance_ == 0) cv_.Wait(mu_);
    lock.Unlock();
    lock.Lock();
    return balance_;
  }

  int ReadsUnlocked() {
    return balance_;  // expected-warning {{reading variable 'balance_' requires holding mutex 'mu_'}}
  }
  void WritesUnlocked() {
    balance_ = 1;  // expected-warning {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
  }
  void CallsLockedUnlocked() {
    addLocked(1);  // expected-warning {{calling function 'addLocked' requires holding mutex 'mu_' exclusively}}
  }
  void ReentersUnderLock() {
    MutexLock lock(mu_);
    Deposit(1);  // expected-warning {{cannot call function 'Deposit' while mutex 'mu_' is held}}
  }
  void WritesAfterUnlock() {
    MutexLock lock(mu_);
    lock.Unlock();
    balance_ = 2;  // expected-warning {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
  }
  void WaitsUnlocked() {
    cv_.Wait(mu_);  // expected-warning {{calling function 'Wait' requires holding mutex 'mu_' exclusively}}
  }
  void LeavesLocked() {
    mu_.Lock();  // expected-note {{mutex acquired here}}
  }  // expected-warning {{mutex 'mu_' is still held at the end of function}}
  void TakesLocksOutOfOrder() {
    MutexLock inner(auditMu_);
    MutexLock outer(mu_);  // expected-warning {{mutex 'mu_' must be acquired before 'auditMu_'}}
  }

 private:
  void addLocked(int n) EXCLUSIVE_LOCKS_REQUIRED(mu_) { balance_ += n; }

  Mutex mu_ ACQUIRED_BEFORE(auditMu_);
  Mutex auditMu_;
  CondVar cv_;
  int balance_ GUARDED_BY(mu_) = 0;
};
// clang-format on

}  // namespace
