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

#include "base/env.h"

namespace quillmere::config::testutil {

struct DiskCall {
  enum Kind { kCreate, kWrite, kSync, kClose, kRename, kRemove, kMkdir, kSyncDir };
  Kind kind;
  std::string path;  // the directory for kSyncDir
  std::string to;    // kRename
  std::string data;  // kWrite
  int fd = -1;
  int result = 0;        // 0: done; the test's errno, or -1 when the call itself failed
  bool removed = false;  // a flush the test took out: reported done, never made
};

// "rename .tmp -> state.json", "sync dir", "fsync .tmp": base names, with
// the random part of temporary names left out so that runs compare.
std::string Describe(const DiskCall& call);

// Called before call number `index` (from 1) is made. 0 lets it happen; an
// errno fails it without making it (SysError of the call). It may also end
// the process.
using BeforeCall = std::function<int(const DiskCall& call, size_t index)>;

class DiskRecorder;

// The crash tier's Env: the file calls of `target`, each handed to the
// DiskRecorder open on it, if any, which records it and makes it through
// `target`. Stores under test run over one of these.
class RecordingEnv : public base::EnvWrapper {
 public:
  explicit RecordingEnv(base::Env* target) : EnvWrapper(target) {}

  base::Result<int> CreateFile(const std::string& path, mode_t mode) override;
  base::Error WriteFile(int fd, const std::string& path, std::string_view data) override;
  base::Error SyncFile(int fd, const std::string& path) override;
  base::Error CloseFile(int fd, const std::string& path) override;
  base::Error RenameFile(const std::string& from, const std::string& to) override;
  base::Error RemoveFile(const std::string& path) override;
  base::Error CreateDir(const std::string& path, mode_t mode) override;
  base::Error SyncDir(const std::string& dir) override;

 private:
  friend class DiskRecorder;
  DiskRecorder* recorder_ = nullptr;
};

// Records the file calls made over `env` while it lives.
class DiskRecorder {
 public:
  explicit DiskRecorder(RecordingEnv& env, BeforeCall before = {});
  ~DiskRecorder();
  DiskRecorder(const DiskRecorder&) = delete;
  DiskRecorder& operator=(const DiskRecorder&) = delete;

  const std::vector<DiskCall>& calls() const { return calls_; }
  // Flushes (file and directory) are numbered from 1 in call order, failed
  // ones included; flush `n` is then reported done without being made.
  void RemoveSync(size_t n) { removeSync_ = n; }
  // How many flushes were asked for so far, removed ones included.
  size_t syncs() const { return syncs_; }

 private:
  friend class RecordingEnv;
  // Records `call`, then makes it through `make` unless the test fails it
  // (its errno) or took the flush out.
  base::Error Call(DiskCall call, const std::function<base::Error()>& make);

  RecordingEnv& env_;
  BeforeCall before_;
  std::vector<DiskCall> calls_;
  size_t removeSync_ = 0;
  size_t syncs_ = 0;
  DiskRecorder* saved_;
};

// Runs `body` in a child process that dies just before disk call `n` (from
// 1) over `env`. True when it died there, false when `body` made fewer
// calls.
bool KillBeforeCall(RecordingEnv& env, size_t n, const std::function<void()>& body);

}  // namespace quillmere::config::testutil
