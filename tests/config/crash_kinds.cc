/*
 * Defines the transaction kinds the crash tests drive and the code that judges which outcome a
 * store directory is in. Each Kind's setup brings a fresh store to its starting binding, and its
 * run performs one transaction. Classify maps what start-up loaded, the files present and any
 * pending journal to exactly one Label. StartUp runs recovery and load twice, and the second start
 * must agree with the first. Judge caches one finding per directory image and can cut that image's
 * own recovery after every disk call. CheckPowerLoss replays a recorded run through the crash
 * model and checks each crash image's label against the kind's path.
 */
#include "crash_kinds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>

#include "config/durable.h"
#include "config/file_ops.h"
#include "config/journal.h"
#include "config/store_dir.h"
#include "store_test_util.h"
#include "support/ok.h"

namespace quillmere::config::testutil {
namespace {

// The outcome of MetadataSave: upload is disabled and both consent fields are emptied, so
// SameConfig can tell it apart from Old.
Config OldConsentOff() {
  Config c = Old();
  c.DiagnosticsUploadEnabled = false;
  c.DiagnosticsConsentSource.clear();
  c.DiagnosticsConsentAt.clear();
  return c;
}

Config Replaced() { return SampleConfig("new"); }

// Only the token and its expiry differ from Old. A refresh that lands one field without the other
// matches no binding in Bindings and is classified broken.
Config Refreshed() {
  Config c = Old();
  c.IotToken = base::Secret("iot-token-refreshed-0123456789abcdef");
  c.IotTokenExpiresAt = 1950000000;
  return c;
}

// The link manager's copy of the old binding, with an armed intent or not.
Config Active(bool intent) {
  Config c = Old();
  c.BindingInvalid = intent;
  c.UnlinkIntentArmed = intent;
  return c;
}

// Prepares, stages and promotes the relink in that order, returning the first error. A failure
// therefore leaves the later steps unrun.
base::Error Relink(LinuxStore& s, bool intent) {
  Config active = Active(intent);
  // Only the error of PrepareRelink's result is used here.
  if (base::Error err = s.PrepareRelink(&active).err) return err;
  Config next = Relinked();
  if (base::Error err = s.SaveRelinkStaging(&active, &next)) return err;
  return s.PromoteRelink(&active);
}

void SaveOld(LinuxStore& s) {
  Config old = Old();
  ASSERT_OK(s.Save(&old));
}

// Starting point of the kinds that begin under a refresh guard: the old binding is saved first,
// then the guard is armed over it.
void ArmGuard(LinuxStore& s) {
  SaveOld(s);
  ASSERT_OK(s.ArmRefreshGuard());
}

void ArmIntent(LinuxStore& s) {
  SaveOld(s);
  Config a = Active(true);
  ASSERT_OK(s.ArmUnlinkIntent(&a));
}

base::Error SaveConfig(LinuxStore& s, Config c) { return s.Save(&c); }

// Every binding the tests ever write, built once on the first call. SecretInClear and Classify
// both search this list.
const std::vector<std::pair<Label, Config>>& Bindings() {
  static const std::vector<std::pair<Label, Config>> all = {
      {Label::kOld, Old()},           {Label::kOldConsentOff, OldConsentOff()},
      {Label::kReplaced, Replaced()}, {Label::kRefreshed, Refreshed()},
      {Label::kRelinked, Relinked()},
  };
  return all;
}

// Equal field for field; a pending revocation's generation is the one the
// store stamped, so it is left out.
bool SameConfig(Config a, Config b) {
  // Both arguments are copies, so clearing the stamped generation leaves the callers' configs
  // untouched.
  if (a.PendingRevoke) a.PendingRevoke->ExpectedBindingGeneration.clear();
  if (b.PendingRevoke) b.PendingRevoke->ExpectedBindingGeneration.clear();
  return a == b;
}

bool IsTemp(const std::string& name) {
  return name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix);
}

// The binding files of `dir`; temporary files of interrupted atomic writes
// are left out: no transaction reads them and the next start without a
// journal removes them.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  // The lock file is excluded as well as temporaries, so an otherwise empty directory yields an
  // empty list.
  for (const auto& n : ListDir(dir)) {
    if (n != kLockFileName && !IsTemp(n)) out.push_back(n);
  }
  return out;
}

// A file that holds any secret of the tests' bindings in clear.
std::string SecretInClear(const std::string& dir) {
  // Scans every file, lock and temporaries included, for each of the three secrets of each
  // binding. The first hit names the file; callers treat an empty result as no hit.
  for (const auto& name : ListDir(dir)) {
    std::string bytes = ReadFile(dir + "/" + name);
    for (const auto& [label, c] : Bindings()) {
      for (const base::Secret* s : {&c.IotToken, &c.CommandSigningKey, &c.UninstallToken}) {
        if (bytes.find(s->view()) != std::string::npos) return name;
      }
    }
  }
  return {};
}

Finding Broken(std::string why) { return {Label::kBroken, std::move(why)}; }

// A journal that names a pending guard over the live old pair, with what
// its resolution needs (a disarm, a relink, a confirmed Clear).
std::string GuardProblem(const LinuxStore& s, JournalKind kind) {
  // Returns a message for the first check that fails: the journal must read and validate, name
  // `kind` in the may-have-committed phase, and hash-match the live state and credential files. An
  // empty result means the guard is consistent.
  auto tx = s.TEST_readJournal();
  if (!tx.ok()) return "journal: " + tx.error().Message();
  if (base::Error v = validateTransaction(*tx)) return "journal: " + v.Message();
  if (tx->Kind != kind || tx->Phase != JournalPhase::kCloudRequestMayHaveCommitted) {
    return "journal " + tx->kindText() + "/" + tx->phaseText();
  }
  auto live = pairMatches(s.statePath(), tx->PreviousStateSHA256, s.credentialsPath(),
                          tx->PreviousCredentialSHA256);
  if (!live.ok() || !*live) return "the live pair is not the guarded one";
  if (kind == JournalKind::kUnlinkIntent) {
    // An unlink intent also keeps a prepared unlinked state beside the live pair. Its hash must
    // equal the journal's next-state hash, since that is what a confirmed Clear needs.
    auto prepared = fileSHA256(s.statePath() + ".new");
    if (!prepared.ok() || *prepared != tx->NextStateSHA256) return "prepared unlinked state lost";
  }
  return {};
}

// `loaded`: what start-up loaded, when it did; else the store is loaded here.
Finding Classify(const LinuxStore& s, const base::Error& err, bool stagingLeft = false,
                 const LoadResult* loaded = nullptr) {
  // Two paths. When start-up returned an error, it must be one of the two pending-guard errors,
  // and the load must give Old with BindingInvalid and the matching armed flag. Otherwise the
  // directory must be empty, unlinked, or exactly one written binding with its two files.
  const std::string dir = s.dir();
  std::vector<std::string> files = Files(dir);
  // Drops every name ending in ".new", the ".relink.new" staging files included; LoadOnly asks for
  // this.
  if (stagingLeft) std::erase_if(files, [](const std::string& f) { return f.ends_with(".new"); });
  // Reuses start-up's own load when given, so the judgment is of what start-up actually saw.
  LoadResult r = loaded != nullptr ? *loaded : s.Load();
  // Without any config the finding is broken, whether or not start-up reported an error.
  if (!r.config) return Broken("load: " + r.err.Message());
  const Config& c = *r.config;
  if (err) {
    Label label;
    JournalKind kind;
    Config want = Old();
    want.BindingInvalid = true;
    if (base::Is(err, ErrRefreshRecoveryPending)) {
      label = Label::kRefreshGuard;
      kind = JournalKind::kRefreshGuard;
      want.RefreshGuardArmed = true;
    } else if (base::Is(err, ErrUnlinkOutcomePending)) {
      label = Label::kUnlinkIntent;
      kind = JournalKind::kUnlinkIntent;
      want.UnlinkIntentArmed = true;
    } else {
      return Broken("start-up: " + err.Message());
    }
    // A load error is broken here even when a config came back, as is any field differing from
    // `want`.
    if (r.err || !SameConfig(c, want)) {
      return Broken(fmt::format("pending {} over another binding ({}): {}", Name(label),
                                c.ThingName, r.err.Message()));
    }
    if (std::string why = GuardProblem(s, kind); !why.empty()) {
      return Broken(fmt::format("pending {}: {}", Name(label), why));
    }
    // Only what the guard's resolution or a later relink clears may be here.
    static const std::set<std::string> allowed = {
        "credentials.cred",     "state.json",     "transaction.json",
        "credentials.cred.new", "state.json.new", "credentials.cred.relink.new",
        "state.json.relink.new"};
    for (const auto& f : files) {
      // Anything outside the live pair, the journal and the staged pairs, for example a lone
      // "state.json.relink.new" beside a relink staging file not listed, makes the guard broken.
      if (!allowed.count(f)) return Broken("pending guard with stray " + f);
    }
    return {label, {}};
  }
  if (r.err) return Broken("load: " + r.err.Message());
  if (r.noLocalState) {
    // No local state counts as empty only when no binding file remains; the lock file and
    // temporaries were filtered out above.
    return files.empty() ? Finding{Label::kEmpty, {}} : Broken("no local state beside files");
  }
  const std::vector<std::string> pair = {"credentials.cred", "state.json"};
  // A default Config is the unlinked state. It is unlinked only with state.json alone; a leftover
  // credentials.cred beside it is broken.
  if (SameConfig(c, Config{})) {
    if (files == std::vector<std::string>{"state.json"}) return {Label::kUnlinked, {}};
    return Broken("unlinked with " + fmt::format("{}", fmt::join(files, ",")));
  }
  for (const auto& [label, want] : Bindings()) {
    if (!SameConfig(c, want)) continue;
    if (files != pair) return Broken(fmt::format("{} with {}", Name(label), fmt::join(files, ",")));
    return {label, {}};
  }
  // The detail shows only the first 20 characters of the token, enough to tell bindings apart.
  return Broken(fmt::format("a binding the tests never wrote: thing {} token {}", c.ThingName,
                            c.IotToken.view().substr(0, 20)));
}

// Materializes an image in a fresh scratch directory.
struct Materialized {
  // Members are built before the constructor body runs, so the scratch directory exists when the
  // image is written into it.
  explicit Materialized(const DirImage& image) { WriteImage(dir(), image); }
  std::string dir() const { return tmp.path().string(); }
  ScratchDir tmp;
};

}  // namespace

// The value "?" is returned only for a value outside the enumerators.
const char* Name(Label l) {
  switch (l) {
    case Label::kBroken:
      return "broken";
    case Label::kEmpty:
      return "empty";
    case Label::kOld:
      return "old";
    case Label::kOldConsentOff:
      return "old-consent-off";
    case Label::kReplaced:
      return "replaced";
    case Label::kRefreshed:
      return "refreshed";
    case Label::kRelinked:
      return "relinked";
    case Label::kUnlinked:
      return "unlinked";
    case Label::kRefreshGuard:
      return "refresh-guard";
    case Label::kUnlinkIntent:
      return "unlink-intent";
  }
  return "?";
}

// Lets gtest print a Label by its name in assertion messages.
void PrintTo(Label label, std::ostream* os) { *os << Name(label); }

Config Old() { return SampleConfig("old"); }

// The new binding owes the revocation of the old one: Old's endpoint, thing and a clone of its
// uninstall token, with reason "relink". The store stamps the generation, which SameConfig
// ignores. EXPECT_OK records a failure without stopping.
Config Relinked() {
  Config c = SampleConfig("new");
  Config old = Old();
  EXPECT_OK(SetPendingRevoke(&c, old.EndpointID, old.ThingName, old.UninstallToken.Clone(),
                             "relink", ""));
  return c;
}

// Fields are positional: name, setup, run, path, mayBeDone, anyFailureMayBeDone, rollsBackInPlace.
// Omitted trailing fields keep their defaults of false.
std::vector<Kind> Kinds() {
  using L = Label;
  // Errors after which a promotion may already have taken effect.
  const std::vector<base::Error> promotion = {ErrPromotionOutcomeUnknown,
                                              ErrPromotionRecoveryPending};
  // Errors of a relink or pairing that supersedes a pending guard, which may likewise have taken
  // effect.
  const std::vector<base::Error> supersession = {ErrPromotionOutcomeUnknown,
                                                 ErrRelinkRecoveryPending};
  return {
      {"Replacement",
       SaveOld,
       [](LinuxStore& s) { return SaveConfig(s, Replaced()); },
       {L::kOld, L::kReplaced},
       promotion,
       false,
       true},
      {"FirstBinding",
       [](LinuxStore&) {},
       [](LinuxStore& s) { return SaveConfig(s, Replaced()); },
       {L::kEmpty, L::kReplaced},
       promotion,
       false,
       true},
      {"RefreshGuardArm",
       SaveOld,
       [](LinuxStore& s) { return s.ArmRefreshGuard(); },
       {L::kOld, L::kRefreshGuard},
       {ErrRefreshRecoveryPending}},
      {"RefreshGuardDisarm",
       ArmGuard,
       [](LinuxStore& s) { return s.DisarmRefreshGuard(); },
       {L::kRefreshGuard, L::kOld},
       {ErrRefreshRecoveryPending}},
      {"RefreshedSave",
       ArmGuard,
       [](LinuxStore& s) {
         Config next = Refreshed();
         return s.SaveRefreshed(&next);
       },
       {L::kRefreshGuard, L::kRefreshed},
       {ErrRefreshRecoveryPending}},
      {"UnlinkIntentArm",
       SaveOld,
       [](LinuxStore& s) {
         Config a = Active(true);
         return s.ArmUnlinkIntent(&a);
       },
       {L::kOld, L::kUnlinkIntent},
       {ErrUnlinkOutcomePending}},
      {"UnlinkIntentDisarm",
       ArmIntent,
       [](LinuxStore& s) {
         Config a = Active(true);
         return s.DisarmUnlinkIntent(&a);
       },
       {L::kUnlinkIntent, L::kOld},
       {ErrUnlinkOutcomePending}},
      {"UnlinkConfirmation",
       ArmIntent,
       [](LinuxStore& s) { return s.Clear(); },
       {L::kUnlinkIntent, L::kUnlinked},
       {ErrConfirmedUnlinkRecoveryPending}},
      {"UnlinkClearing",
       SaveOld,
       [](LinuxStore& s) { return s.Clear(); },
       {L::kOld, L::kUnlinked},
       {ErrConfirmedUnlinkRecoveryPending}},
      {"UnlinkIntentThenConfirmation",
       SaveOld,
       [](LinuxStore& s) {
         // Arms, then clears, in one run, so the path passes through the intent. The errors of
         // both steps leave the outcome open.
         Config a = Active(true);
         if (base::Error err = s.ArmUnlinkIntent(&a)) return err;
         return s.Clear();
       },
       {L::kOld, L::kUnlinkIntent, L::kUnlinked},
       {ErrConfirmedUnlinkRecoveryPending, ErrUnlinkOutcomePending}},
      {"RelinkWithoutGuard",
       SaveOld,
       [](LinuxStore& s) { return Relink(s, false); },
       {L::kOld, L::kRelinked},
       promotion,
       false,
       true},
      {"RelinkSupersedesRefreshGuard",
       ArmGuard,
       [](LinuxStore& s) { return Relink(s, false); },
       {L::kRefreshGuard, L::kRelinked},
       supersession},
      {"PairingSupersedesRefreshGuard",
       ArmGuard,
       [](LinuxStore& s) { return SaveConfig(s, Relinked()); },
       {L::kRefreshGuard, L::kRelinked},
       supersession},
      {"RelinkSupersedesUnlinkIntent",
       ArmIntent,
       [](LinuxStore& s) { return Relink(s, true); },
       {L::kUnlinkIntent, L::kRelinked},
       supersession},
      {"MetadataSave",
       SaveOld,
       [](LinuxStore& s) {
         // An empty mayBeDone together with anyFailureMayBeDone set means any failure of this save
         // may have taken effect.
         Config c = OldConsentOff();
         return s.SaveMetadata(&c);
       },
       {L::kOld, L::kOldConsentOff},
       {},
       true},
  };
}

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// Index of the first match. For path {kOld, kUnlinkIntent, kUnlinked}, kUnlinkIntent gives 1 and
// kBroken gives -1.
int Step(const Kind& kind, Label label) {
  auto it = std::find(kind.path.begin(), kind.path.end(), label);
  return it == kind.path.end() ? -1 : static_cast<int>(it - kind.path.begin());
}

bool MayBeDone(const Kind& kind, const base::Error& err) {
  if (kind.anyFailureMayBeDone) return true;
  for (const auto& s : kind.mayBeDone) {
    if (base::Is(err, s)) return true;
  }
  return false;
}

// Each store value ends with its block, so the second start-up opens a fresh store on the
// directory the first one left, as a restart would. Both the label and the file list must repeat.
Finding StartUp(RecordingEnv& env, const std::string& dir, std::vector<DiskCall>* recoveryCalls) {
  if (std::string f = SecretInClear(dir); !f.empty()) return Broken("secret in clear in " + f);
  Finding first, second;
  std::vector<std::string> files;
  {
    LinuxStore s(&env, dir);
    if (base::Error err = s.Open()) return Broken("open: " + err.Message());
    config::StartUp start;
    if (recoveryCalls != nullptr) {
      // The recorder lives only in this branch, so it captures recovery's calls alone, and they
      // are copied out before it ends.
      DiskRecorder rec(env);
      start = s.RecoverAndLoad();
      *recoveryCalls = rec.calls();
    } else {
      start = s.RecoverAndLoad();
    }
    first = Classify(s, start.recovery, false, &start.loaded);
    files = Files(dir);
  }
  if (std::string f = SecretInClear(dir); !f.empty()) {
    return Broken("secret in clear in " + f + " after recovery");
  }
  if (first.label == Label::kBroken) return first;
  {
    LinuxStore s(&env, dir);
    if (base::Error err = s.Open()) return Broken("open again: " + err.Message());
    config::StartUp again = s.RecoverAndLoad();
    second = Classify(s, again.recovery, false, &again.loaded);
  }
  if (second.label != first.label || Files(dir) != files) {
    return Broken(fmt::format("the next start-up finds {} ({}) after {}", Name(second.label),
                              second.detail, Name(first.label)));
  }
  return first;
}

Finding LoadOnly(base::Env& env, const std::string& dir) {
  LinuxStore s(&env, dir);
  // With an empty error, Classify takes the no-pending path and loads here itself.
  return Classify(s, {}, /*stagingLeft=*/true);
}

Finding Judge::Of(const DirImage& image) {
  Finding f = Judged(image, recoveryCrashes_);
  return f;
}

Finding Judge::Judged(const DirImage& image, bool cutRecovery) {
  auto it = cache_.find(image);
  // A cached finding is reused unless cutting is asked for and this image has not been cut yet. An
  // image first judged uncut is judged again, and cut, on a later request.
  if (it != cache_.end() && (!cutRecovery || cut_.count(image))) return it->second;
  Materialized m(image);
  std::vector<DiskCall> calls;
  Finding f = StartUp(env_, m.dir(), &calls);
  cache_[image] = f;
  // Broken images and uncut requests stop here, with the finding already cached.
  if (!cutRecovery || f.label == Label::kBroken) return f;
  // Marked before the loop; the nested judgments below pass false, so cut images are never cut in
  // turn.
  cut_.insert(image);
  // A power cut after each call of this recovery; the next start-up must
  // finish the same way.
  CrashModel model(m.dir(), image);
  // Calls are applied in order from the image itself. After call j, every image a power cut may
  // leave must start up to the same label as the uncut recovery.
  for (size_t j = 0; j < calls.size(); ++j) {
    // When the model cannot apply a call, the problem is recorded and cutting stops, returning the
    // uncut finding.
    if (!model.Apply(calls[j])) {
      problems_.push_back("the crash model cannot follow recovery call " + Describe(calls[j]));
      return f;
    }
    for (const DirImage& cut : model.CrashImages()) {
      Finding g = Judged(cut, false);
      if (g.label == f.label) continue;
      problems_.push_back(
          fmt::format("recovery of [{}] ({}) cut after its call {} ({}) leaves [{}]: {} {}",
                      DescribeImage(image), Name(f.label), j + 1, Describe(calls[j]),
                      DescribeImage(cut), Name(g.label), g.detail));
    }
  }
  return f;
}

std::string DescribeImage(const DirImage& image) {
  std::vector<std::string> parts;
  for (const auto& [name, bytes] : image) {
    // Temporaries show as ".tmp" with their size, e.g. ".tmp:40"; the journal also gets
    // "=kind/phase" when it decodes.
    std::string part = fmt::format("{}:{}", IsTemp(name) ? ".tmp" : name, bytes.size());
    if (name == "transaction.json") {
      linuxTransaction tx;
      if (decodeTransaction(bytes, tx).ok()) part += "=" + tx.kindText() + "/" + tx.phaseText();
    }
    parts.push_back(std::move(part));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

// The start image is read after setup and before recording begins, so the recorded calls are the
// run's alone. `then` runs after the recorder's block, so its calls are not recorded.
Recorded RecordRun(RecordingEnv& env, const Kind& kind, const std::string& dir, size_t removeSync,
                   BeforeCall before,
                   const std::function<void(LinuxStore&, const base::Error&)>& then) {
  Recorded r;
  r.dir = dir;
  LinuxStore s(&env, dir);
  kind.setup(s);
  r.start = ReadImage(dir);
  {
    DiskRecorder rec(env, std::move(before));
    rec.RemoveSync(removeSync);
    r.err = kind.run(s);
    r.calls = rec.calls();
  }
  if (then) then(s, r.err);
  return r;
}

std::vector<std::string> CheckPowerLoss(const Kind& kind, const Recorded& run, Judge& judge,
                                        Promise promise, PowerLossStats* stats) {
  std::vector<std::string> v;
  // A clean promise checks the range of steps at every point; a failed one checks the reported
  // result only at the end.
  const bool clean = promise == Promise::kClean;
  const int last = static_cast<int>(kind.path.size()) - 1;
  if (clean && run.err) v.push_back("the run failed: " + run.err.Message());
  CrashModel model(run.dir, run.start);
  int loBefore = 0, hiBefore = 0;
  std::set<DirImage> seen;
  size_t mostUnsynced = 0;
  // Point k covers the images a power cut may leave after k calls; k == calls.size() is after the
  // run returned.
  for (size_t k = 0; k <= run.calls.size(); ++k) {
    const bool end = k == run.calls.size();
    const std::string where =
        k == 0 ? "before any call"
               : fmt::format("after call {} ({})", k, Describe(run.calls[k - 1]));
    // Sentinels: hi stays -1 when no image was on the path, which skips the clean checks below.
    int lo = INT_MAX, hi = -1;
    mostUnsynced = std::max(mostUnsynced, model.pendingChanges());
    for (const DirImage& image : model.CrashImages()) {
      seen.insert(image);
      Finding f = judge.Of(image);
      int step = Step(kind, f.label);
      if (step < 0) {
        v.push_back(fmt::format("power cut {}: {} {} in [{}]", where, Name(f.label), f.detail,
                                DescribeImage(image)));
        continue;
      }
      lo = std::min(lo, step);
      hi = std::max(hi, step);
      // End-of-run result checks apply only to failed runs; a clean run is covered by the check
      // that lo equals last.
      if (!end || clean) continue;
      if (run.err.ok() && step != last) {
        v.push_back(fmt::format("success reported, but a power cut leaves {} in [{}]",
                                Name(f.label), DescribeImage(image)));
      } else if (run.err && !MayBeDone(kind, run.err) && step == last) {
        v.push_back(fmt::format("failure reported ({}), but a power cut leaves {} in [{}]",
                                run.err.Message(), Name(f.label), DescribeImage(image)));
      }
    }
    if (clean && hi >= 0) {
      if (k == 0 && (lo != 0 || hi != 0)) {
        v.push_back("the starting point is not " + std::string(Name(kind.path[0])));
      }
      if (end && lo != last) {
        v.push_back(
            fmt::format("a power cut after the run returned may leave {}", Name(kind.path[lo])));
      }
      // The range may only move forward. For example, lo and hi of 1 before, then lo of 0 now,
      // means a cut can land back at the start.
      if (lo < loBefore || hi < hiBefore) {
        v.push_back(fmt::format("a power cut {} may go back to {} (before: {} to {})", where,
                                Name(kind.path[lo]), Name(kind.path[loBefore]),
                                Name(kind.path[hiBefore])));
      }
      loBefore = lo;
      hiBefore = hi;
    }
    // The call is applied after judging, so the images of point k reflect only the calls before
    // it.
    if (!end && !model.Apply(run.calls[k])) {
      v.push_back("the crash model cannot follow " + Describe(run.calls[k]));
      break;
    }
  }
  if (stats != nullptr) {
    stats->images = seen.size();
    // The image count is this check's own, while mostUnsynced keeps the maximum across every check
    // sharing `stats`.
    stats->mostUnsynced = std::max(stats->mostUnsynced, mostUnsynced);
  }
  return v;
}

}  // namespace quillmere::config::testutil
