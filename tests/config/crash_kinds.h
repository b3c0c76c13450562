// The crash tests' view of the store: every kind of transaction as the link
// manager drives it, the outcomes start-up may find, and a judge that runs
// the real start-up (Open, RecoverPendingTransaction, Load, twice) on a
// directory and names what it found.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/store_linux.h"
#include "crash_model.h"

namespace quillmere::config::testutil {

// What start-up may find. Each is exact: a binding equal field for field to
// one the tests wrote, with exactly its two files and nothing else, or a
// pending transaction with the journal and the files the design names for it.
enum class Label {
  kBroken,         // anything else: a mix, a leftover, an error, a secret in clear
  kEmpty,          // no binding and no file
  kOld,            // the binding every kind starts from
  kOldConsentOff,  // the same with the diagnostics consent withdrawn
  kReplaced,       // a new pairing's binding
  kRefreshed,      // the old binding with a refreshed token
  kRelinked,       // a relink's binding, owing the old one's revocation
  kUnlinked,       // the unlinked state.json alone
  kRefreshGuard,   // the old binding under an armed refresh guard
  kUnlinkIntent,   // the old binding under an armed unlink intent
};
const char* Name(Label label);
void PrintTo(Label label, std::ostream* os);

struct Finding {
  Label label = Label::kBroken;
  std::string detail;  // why it is broken
};

// The bindings of the table below.
Config Old();
Config Relinked();

struct Kind {
  const char* name;
  // Brings a fresh directory to the kind's starting point.
  std::function<void(LinuxStore&)> setup;
  // The transaction, with the store value that the setup used.
  std::function<base::Error(LinuxStore&)> run;
  // The outcomes it moves through, in order: where it starts, where a
  // successful run ends, and any pending state in between.
  std::vector<Label> path;
  // A failed run whose error matches one of these may have taken effect;
  // any other failure promises that the last outcome of the path is not
  // live.
  std::vector<base::Error> mayBeDone;
  bool anyFailureMayBeDone = false;
  // A failure that is not pending leaves the first outcome in place already,
  // before any recovery, and nothing a later Promote would take.
  bool rollsBackInPlace = false;
};
std::vector<Kind> Kinds();
void PrintTo(const Kind& kind, std::ostream* os);

// Position of `label` in the kind's path, or -1.
int Step(const Kind& kind, Label label);
// Whether a failed call's error leaves the outcome open.
bool MayBeDone(const Kind& kind, const base::Error& err);

// The daemon's start-up on `dir` over `env`, twice; `recoveryCalls`
// receives the disk calls of the first recovery. Files holding a secret in
// clear, before or after, make the finding broken.
Finding StartUp(RecordingEnv& env, const std::string& dir,
                std::vector<DiskCall>* recoveryCalls = nullptr);
// Load alone, without recovery. Files of an abandoned staging (the .new
// pairs, which the next start or mutation discards) are let be.
Finding LoadOnly(base::Env& env, const std::string& dir);

// The outcome of start-up on each directory image, each image judged once.
// With recovery crashes, every image is also cut by a power loss at every
// disk call of its own recovery, and the next start-up must come to the
// same outcome.
class Judge {
 public:
  Judge(RecordingEnv& env, bool recoveryCrashes) : env_(env), recoveryCrashes_(recoveryCrashes) {}
  Finding Of(const DirImage& image);
  // Problems found by the recovery crashes.
  const std::vector<std::string>& problems() const { return problems_; }
  size_t images() const { return cache_.size(); }

 private:
  Finding Judged(const DirImage& image, bool cutRecovery);
  RecordingEnv& env_;
  bool recoveryCrashes_;
  std::map<DirImage, Finding> cache_;
  std::set<DirImage> cut_;  // images whose recovery was cut at every call
  std::vector<std::string> problems_;
};

// Names, sizes and journal kind/phase of an image, for messages.
std::string DescribeImage(const DirImage& image);

// The disk calls of `kind`'s clean run from its starting point, the image
// it starts from, and whether it succeeded. `removeSync` takes that flush
// out (0: none).
struct Recorded {
  DirImage start;
  std::vector<DiskCall> calls;
  base::Error err;
  std::string dir;
};
// The store runs over `env`. `then` runs after the run, with the same
// store value and the run's error.
Recorded RecordRun(RecordingEnv& env, const Kind& kind, const std::string& dir,
                   size_t removeSync = 0, BeforeCall before = {},
                   const std::function<void(LinuxStore&, const base::Error&)>& then = {});

// How a recorded run is judged.
enum class Promise {
  // A clean run: it starts on the first outcome of the path, never goes
  // back, and once it has returned every power cut leaves the last one.
  kClean,
  // A run that a failed call interrupted: every outcome is on the path,
  // and once it has returned, its result holds: success means the last
  // outcome, a failure that does not leave it open means not the last.
  kFailed,
};

// What a check went through: distinct images, and the most directory
// changes that were unsynced at once (beyond CrashModel::kAllSubsetsUpTo
// not every subset of them is tried).
struct PowerLossStats {
  size_t images = 0;
  size_t mostUnsynced = 0;
};

// Walks a recorded run through the crash model and judges every image at
// every point; returns the violations.
std::vector<std::string> CheckPowerLoss(const Kind& kind, const Recorded& run, Judge& judge,
                                        Promise promise, PowerLossStats* stats = nullptr);

}  // namespace quillmere::config::testutil
