// Proof that the power-loss tests can fail: each flush that a transaction
// makes, file and directory alike, is taken out in turn (in clean runs, in
// runs where a call failed and the transaction rolls back or gives up, and
// in start-up recoveries), and the crash tests must then find a fault. A
// flush whose removal no test notices must be one that the list below
// explains.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <set>

#include "config/durable.h"
#include "config/journal.h"
#include "crash_kinds.h"
#include "store_test_util.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

using testutil::DirImage;
using testutil::DiskCall;
using testutil::Kind;

// Flushes whose removal goes unnoticed where they are listed, grouped by
// the reason that nothing depends on them there. A site names a flush by
// the directory changes it makes durable, in any context (a clean run, the
// rest of a run after a failed call, a start-up recovery); the same code
// may be needed in another context, and the tests notice it there.
struct Reason {
  const char* why;
  std::vector<const char*> sites;
};

const std::vector<Reason>& Explained() {
  static const std::vector<Reason> reasons = {
      {"the last flush of a finished transaction: the journal it removes names an outcome "
       "already on the disk, its pair matched and the removal of its leftovers flushed; if "
       "the removal is lost, the next start-up or mutation finishes the same transaction to "
       "the same outcome (removing a guard still in doubt is a disarm, and is noticed)",
       {"dir sync after remove journal binding_replace/committed",
        "dir sync after remove journal binding_replace/rollback_required",
        "dir sync after remove journal binding_supersession/committed",
        "dir sync after remove journal refresh_guard/committed",
        "dir sync after remove journal unlink_confirmed/committed"}},
      {"a phase mark that recovery would infer from the files: committed is written only "
       "once the pair it names is on the disk and flushed, and a prepared journal over that "
       "pair goes forward alike (refresh guards, confirmed unlinks and supersessions only go "
       "forward); rollback_required is written again, with its own flush, by the rollback "
       "before it moves a file",
       {"dir sync after rename .tmp -> journal binding_replace/committed",
        "dir sync after rename .tmp -> journal binding_replace/rollback_required",
        "dir sync after rename .tmp -> journal binding_supersession/committed",
        "dir sync after rename .tmp -> journal refresh_guard/committed",
        "dir sync after rename .tmp -> journal unlink_confirmed/committed",
        "dir sync after rename credentials.cred -> credentials.cred.prev, rename .tmp -> "
        "journal binding_replace/rollback_required",
        "dir sync after rename credentials.cred.new -> credentials.cred, rename .tmp -> "
        "journal binding_replace/rollback_required"}},
      {"the placing of files under a journal that stays until a later flush: a power cut "
       "before that flush finds the journal, and recovery places the same files again from "
       "candidates that are removed only after it (a refresh, a confirmed unlink and a "
       "supersession only go forward and never use the .prev pair; a rollback restores "
       "from .prev)",
       {"dir sync after remove credentials.cred",
        "dir sync after remove credentials.cred, rename credentials.cred.new -> "
        "credentials.cred, remove state.json, rename state.json.new -> state.json",
        "dir sync after remove credentials.cred, rename credentials.cred.relink.new -> "
        "credentials.cred, remove state.json, rename state.json.relink.new -> state.json",
        "dir sync after remove state.json, remove credentials.cred",
        "dir sync after remove state.json, rename state.json.new -> state.json, remove "
        "credentials.cred",
        "dir sync after remove state.json, rename state.json.prev -> state.json, remove "
        "credentials.cred, rename credentials.cred.prev -> credentials.cred",
        "dir sync after rename credentials.cred -> credentials.cred.prev, rename "
        "credentials.cred.relink.new -> credentials.cred, remove state.json, rename "
        "state.json.relink.new -> state.json",
        "dir sync after rename credentials.cred -> credentials.cred.prev, rename state.json "
        "-> state.json.prev",
        "dir sync after rename credentials.cred.new -> credentials.cred, rename "
        "state.json.new -> state.json",
        "dir sync after rename credentials.cred.prev -> credentials.cred",
        "dir sync after rename credentials.cred.relink.new -> credentials.cred, rename "
        "state.json.relink.new -> state.json",
        "dir sync after rename state.json.new -> state.json",
        "dir sync after rename state.json.prev -> state.json, remove credentials.cred, "
        "rename credentials.cred.prev -> credentials.cred",
        "dir sync after rename state.json.prev -> state.json, rename credentials.cred.prev "
        "-> credentials.cred",
        "dir sync after rename state.json.relink.new -> state.json"}},
      {"the removal of files that no journal names (temporary files, an abandoned staging, "
       "relink candidates, the prepared unlinked state of a disarmed intent): no reader "
       "trusts them, a staged pair being checked against hashes held in memory, and if they "
       "come back the next start-up or DiscardStaging removes them again",
       {"dir sync after remove .tmp", "dir sync after remove .tmp, remove state.json.new",
        "dir sync after remove .tmp, remove state.json.relink.new, remove "
        "credentials.cred.relink.new",
        "dir sync after remove state.json.new",
        "dir sync after remove state.json.new, remove credentials.cred.new",
        "dir sync after remove state.json.relink.new, remove credentials.cred.relink.new"}},
      {"the credential file of a staged pair: the state file goes to the same directory "
       "right after, and its own flush makes both names durable before any journal names "
       "the pair",
       {"dir sync after rename .tmp -> credentials.cred.new",
        "dir sync after rename .tmp -> credentials.cred.relink.new"}},
      {"made durable in time by the next flush of the same run: a first binding has no "
       "live pair to move aside, so the flush of the (empty) backup step precedes every "
       "rename; an intent confirmed in the same run is flushed again by the confirmation; "
       "and a replacement whose staged pair is lost before the journal's flush rolls back",
       {"dir sync after rename .tmp -> journal binding_replace/prepared",
        "dir sync after rename .tmp -> journal "
        "unlink_intent/cloud_request_may_have_committed",
        "dir sync after rename .tmp -> state.json.new"}},
  };
  return reasons;
}

// A site without the context it was seen in.
std::string BaseSite(std::string site) {
  for (const char* context : {"after a failed call: ", "recovery: "}) {
    if (site.starts_with(context)) site = site.substr(std::string(context).size());
  }
  return site;
}

// The reason a flush is not needed where its removal went unnoticed.
std::string WhyUnneeded(const std::string& context) {
  const std::string site = BaseSite(context);
  if (site.starts_with("dir sync with nothing new")) {
    return "no directory change since the previous flush in these runs; where the same call "
           "has changes to flush, it is listed under them";
  }
  for (const Reason& r : Explained()) {
    for (const char* s : r.sites) {
      if (site == s) return r.why;
    }
  }
  return {};
}

bool IsSync(const DiskCall& c) { return c.kind == DiskCall::kSync || c.kind == DiskCall::kSyncDir; }

// Names the flushes of one run by what they make durable, so that the same
// flush reads the same in every run: a file flush by the file it becomes, a
// directory flush by the directory changes since the previous one; a
// journal by its kind and phase.
class RunView {
 public:
  RunView(const DirImage& start, const std::vector<DiskCall>& calls) : calls_(calls) {
    auto it = start.find("transaction.json");
    std::string journal = it == start.end() ? "" : it->second;
    std::map<std::string, std::string> written;
    for (const DiskCall& c : calls_) {
      journalBefore_.push_back(journal);
      if (c.result == 0 && !c.removed) {
        if (c.kind == DiskCall::kWrite) written[c.path] += c.data;
        if (c.kind == DiskCall::kRename && baseName(c.to) == "transaction.json") {
          journal = written[c.path];
        }
        if (c.kind == DiskCall::kRemove && baseName(c.path) == "transaction.json") journal.clear();
      }
      journalAfter_.push_back(journal);
    }
  }

  std::string Site(size_t at) const {
    const DiskCall& c = calls_[at];
    if (c.kind == DiskCall::kSync) {
      for (size_t i = at + 1; i < calls_.size(); ++i) {
        if (calls_[i].kind == DiskCall::kRename && calls_[i].path == c.path) {
          return "fsync of the new " + Change(i).substr(std::string("rename .tmp -> ").size());
        }
      }
      return testutil::Describe(c);
    }
    std::vector<std::string> changes;
    for (size_t i = at; i-- > 0;) {
      const DiskCall& p = calls_[i];
      if (p.kind == DiskCall::kSyncDir) break;
      if (p.result == 0 && (p.kind == DiskCall::kRename || p.kind == DiskCall::kRemove)) {
        changes.insert(changes.begin(), Change(i));
      }
    }
    if (!changes.empty()) return fmt::format("dir sync after {}", fmt::join(changes, ", "));
    for (size_t i = at + 1; i < calls_.size(); ++i) {
      if (!IsSync(calls_[i])) return "dir sync with nothing new, before " + Change(i);
    }
    return "dir sync with nothing new, at the end";
  }

 private:
  static std::string KindOf(const std::string& journal) {
    linuxTransaction tx;
    if (journal.empty() || decodeTransaction(journal, tx)) return "?";
    return tx.kindText() + "/" + tx.phaseText();
  }
  // A call, with the journal it writes or removes named by kind and phase.
  std::string Change(size_t i) const {
    const DiskCall& c = calls_[i];
    if (c.kind == DiskCall::kRename && baseName(c.to) == "transaction.json") {
      return "rename .tmp -> journal " + KindOf(journalAfter_[i]);
    }
    if (c.kind == DiskCall::kRemove && baseName(c.path) == "transaction.json") {
      return "remove journal " + KindOf(journalBefore_[i]);
    }
    return testutil::Describe(c);
  }
  const std::vector<DiskCall>& calls_;
  std::vector<std::string> journalBefore_, journalAfter_;
};

testutil::BeforeCall FailAt(size_t i, bool persistent = false) {
  return [=](const DiskCall&, size_t index) {
    return index == i || (persistent && index > i) ? EIO : 0;
  };
}

struct SiteResult {
  size_t instances = 0;
  size_t caught = 0;
  std::string example;  // the first fault found
  std::set<std::string> missedIn;
};

class SyncRemoval : public ::testing::Test {
 protected:
  // A fault in `kind` with flush `n` of its clean run (call `at`) removed:
  // first in the clean run, then in runs where a later call fails, once or
  // from then on (a promotion that must not report success without its
  // pair on the disk, for one).
  std::string CleanFault(const Kind& kind, size_t n, size_t at, size_t calls) {
    testutil::ScratchDir tmp;
    testutil::Recorded run = testutil::RecordRun(env_, kind, tmp.path().string(), n);
    auto v = testutil::CheckPowerLoss(kind, run, judge_, testutil::Promise::kClean);
    if (!v.empty()) return v.front();
    for (bool persistent : {false, true}) {
      for (size_t i = at + 1; i <= calls; ++i) {
        if (std::string f = FailedFault(kind, i, persistent, n); !f.empty()) return f;
      }
    }
    return {};
  }

  // A fault in `kind`'s run that fails at call `failing`, with flush `n`
  // removed.
  std::string FailedFault(const Kind& kind, size_t failing, bool persistent, size_t n) {
    testutil::ScratchDir tmp;
    testutil::Recorded run =
        testutil::RecordRun(env_, kind, tmp.path().string(), n, FailAt(failing, persistent));
    auto v = testutil::CheckPowerLoss(kind, run, judge_, testutil::Promise::kFailed);
    return v.empty() ? std::string()
                     : fmt::format("failing at call {}{}: {}", failing,
                                   persistent ? " and after" : "", v.front());
  }

  // A fault when flush `n` of the recovery of `image` is removed: some
  // power cut during that recovery then leads elsewhere than the recovery.
  std::string RecoveryFault(const DirImage& image, testutil::Label want, size_t n) {
    testutil::ScratchDir tmp;
    const std::string dir = tmp.path().string();
    testutil::WriteImage(dir, image);
    std::vector<DiskCall> calls;
    {
      LinuxStore s(&env_, dir);
      EXPECT_OK(s.Open());
      testutil::DiskRecorder rec(env_);
      rec.RemoveSync(n);
      (void)s.RecoverPendingTransaction();
      calls = rec.calls();
    }
    testutil::CrashModel model(dir, image);
    for (const DiskCall& c : calls) {
      if (!model.Apply(c)) return "the crash model cannot follow " + testutil::Describe(c);
      for (const DirImage& cut : model.CrashImages()) {
        testutil::Finding f = judge_.Of(cut);
        if (f.label != want) {
          return fmt::format("[{}] recovered to {} but a cut after {} leaves [{}]: {} {}",
                             testutil::DescribeImage(image), Name(want), testutil::Describe(c),
                             testutil::DescribeImage(cut), Name(f.label), f.detail);
        }
      }
    }
    return {};
  }

  void Count(const std::string& site, const std::string& where, const std::string& fault) {
    SiteResult& r = sites_[site];
    ++r.instances;
    if (fault.empty()) {
      r.missedIn.insert(where);
    } else {
      ++r.caught;
      if (r.example.empty()) r.example = where + ": " + fault;
    }
  }

  testutil::HookedEnv crypto_{testutil::FakeCryptoHooks()};
  testutil::RecordingEnv env_{&crypto_};
  testutil::Judge judge_{env_, /*recoveryCrashes=*/false};
  std::map<std::string, SiteResult> sites_;
};

TEST_F(SyncRemoval, EveryFlushIsNeededOrExplained) {
  // Recoveries worth cutting: the states a killed run leaves, one for each
  // sequence of recovery calls.
  std::map<std::string, std::pair<DirImage, testutil::Label>> recoveries;
  for (const Kind& kind : testutil::Kinds()) {
    SCOPED_TRACE(kind.name);
    testutil::ScratchDir tmp;
    testutil::Recorded clean = testutil::RecordRun(env_, kind, tmp.path().string());
    ASSERT_OK(clean.err);
    RunView view(clean.start, clean.calls);
    size_t n = 0;
    for (size_t at = 0; at < clean.calls.size(); ++at) {
      if (!IsSync(clean.calls[at])) continue;
      ++n;
      Count(view.Site(at), kind.name, CleanFault(kind, n, at + 1, clean.calls.size()));
    }
    // The flushes made after a call failed: a rollback, a recovery in the
    // same call, the clean-up of an abandoned step.
    for (size_t i = 1; i <= clean.calls.size(); ++i) {
      testutil::ScratchDir t2;
      testutil::Recorded failed = testutil::RecordRun(env_, kind, t2.path().string(), 0, FailAt(i));
      RunView fview(failed.start, failed.calls);
      size_t m = 0;
      for (size_t at = 0; at < failed.calls.size(); ++at) {
        if (!IsSync(failed.calls[at])) continue;
        ++m;
        if (at + 1 <= i || failed.calls[at].result != 0) continue;
        Count("after a failed call: " + fview.Site(at), kind.name, FailedFault(kind, i, false, m));
      }
    }
    testutil::CrashModel model(clean.dir, clean.start);
    for (const DiskCall& c : clean.calls) {
      ASSERT_TRUE(model.Apply(c));
      DirImage killed = model.Current();
      if (!killed.count("transaction.json")) continue;
      testutil::ScratchDir t3;
      testutil::WriteImage(t3.path().string(), killed);
      std::vector<DiskCall> calls;
      testutil::Finding f = testutil::StartUp(env_, t3.path().string(), &calls);
      std::string key;
      for (const auto& rc : calls) key += testutil::Describe(rc) + ";";
      if (f.label != testutil::Label::kBroken) {
        recoveries.emplace(key, std::make_pair(killed, f.label));
      }
    }
  }
  for (const auto& [key, what] : recoveries) {
    const auto& [image, label] = what;
    testutil::ScratchDir tmp;
    testutil::WriteImage(tmp.path().string(), image);
    std::vector<DiskCall> calls;
    testutil::StartUp(env_, tmp.path().string(), &calls);
    RunView view(image, calls);
    size_t n = 0;
    for (size_t at = 0; at < calls.size(); ++at) {
      if (!IsSync(calls[at])) continue;
      ++n;
      Count("recovery: " + view.Site(at), "recovery", RecoveryFault(image, label, n));
    }
  }

  std::cout << "[ flushes  ] removals noticed/made | flush | first fault found\n";
  std::set<std::string> explainedSeen;
  for (const auto& [site, r] : sites_) {
    std::cout << "[ flushes  ] " << r.caught << "/" << r.instances << " | " << site << " | "
              << (r.example.empty() ? "-" : r.example.substr(0, 400)) << "\n";
    if (r.missedIn.empty()) continue;
    std::string why = WhyUnneeded(site);
    EXPECT_FALSE(why.empty()) << "no test notices the removal of: " << site << " (in "
                              << fmt::format("{}", fmt::join(r.missedIn, ", ")) << ")";
    explainedSeen.insert(BaseSite(site));
  }
  for (const Reason& r : Explained()) {
    for (const char* site : r.sites) {
      EXPECT_TRUE(explainedSeen.count(site))
          << "explained as unneeded, but no longer made or always noticed: " << site;
    }
  }
}

}  // namespace
}  // namespace quillmere::config
