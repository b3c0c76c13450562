// The store's disk calls as the crash tests see them: every create, write,
// flush, close, rename, removal, mkdir and directory flush is recorded with
// its bytes and result, and may first be failed or be the point where the
// test stops the process. A flush may also be removed, to show that the
// tests notice its absence.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/hooks.h"

namespace quillmere::config::testutil {

struct DiskCall {
  enum Kind { kCreate, kWrite, kSync, kClose, kRename, kRemove, kMkdir, kSyncDir };
  Kind kind;
  std::string path;  // the directory for kSyncDir
  std::string to;    // kRename
  std::string data;  // kWrite
  int fd = -1;
  int result = 0;        // errno (0: done)
  bool removed = false;  // a flush the test took out: reported done, never made
};

// "rename .tmp -> state.json", "sync dir", "fsync .tmp": base names, with
// the random part of temporary names left out so that runs compare.
std::string Describe(const DiskCall& call);

// Called before call number `index` (from 1) is made. 0 lets it happen; an
// errno fails it without making it. It may also end the process.
using BeforeCall = std::function<int(const DiskCall& call, size_t index)>;

class DiskRecorder {
 public:
  explicit DiskRecorder(BeforeCall before = {});
  DiskRecorder(const DiskRecorder&) = delete;
  DiskRecorder& operator=(const DiskRecorder&) = delete;

  const std::vector<DiskCall>& calls() const { return calls_; }
  // Flushes (file and directory) are numbered from 1 in call order, failed
  // ones included; flush `n` is then reported done without being made.
  void RemoveSync(size_t n) { removeSync_ = n; }
  // How many flushes were asked for so far, removed ones included.
  size_t syncs() const { return syncs_; }

 private:
  // Disk calls that record themselves and then make the call in front.
  StoreHooks Recording();
  int Call(DiskCall call, const std::function<int()>& make);

  BeforeCall before_;
  std::vector<DiskCall> calls_;
  size_t removeSync_ = 0;
  size_t syncs_ = 0;
  DiskOps real_ = Disk();  // what this recorder stands in front of
  ScopedStoreHooks scope_;
};

// Runs `body` in a child process that dies just before disk call `n` (from
// 1). True when it died there, false when `body` made fewer calls.
bool KillBeforeCall(size_t n, const std::function<void()>& body);

}  // namespace quillmere::config::testutil
