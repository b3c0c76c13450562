/*
 * Wraps an Env so that each file call of a store under test passes through the DiskRecorder
 * currently installed on it. That recorder numbers the call, lets a test hook fail it or end the
 * process first, can pretend a chosen flush happened, and stores the call with its result.
 * Recorders nest: each installs itself when built and restores the one it replaced when destroyed.
 * KillBeforeCall runs a body in a forked child that exits just before a given call.
 */
#include "disk_recorder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "base/os_error.h"
#include "config/durable.h"

namespace quillmere::config::testutil {
namespace {

std::string shortName(const std::string& path) {
  std::string name = baseName(path);
  // Any name with the temporary prefix and suffix collapses to ".tmp", so two temporary files look
  // alike in descriptions.
  if (name.starts_with(kTempPrefix) && name.ends_with(kTempSuffix)) return ".tmp";
  return name;
}

DiskCall MakeCall(DiskCall::Kind kind, const std::string& path, int fd = -1, std::string to = {},
                  std::string data = {}) {
  DiskCall c;
  c.kind = kind;
  c.path = path;
  c.fd = fd;
  c.to = std::move(to);
  c.data = std::move(data);
  return c;
}

}  // namespace

std::string Describe(const DiskCall& c) {
  switch (c.kind) {
    case DiskCall::kCreate:
      return "create " + shortName(c.path);
    case DiskCall::kWrite:
      return "write " + shortName(c.path);
    case DiskCall::kSync:
      return "fsync " + shortName(c.path);
    case DiskCall::kClose:
      return "close " + shortName(c.path);
    case DiskCall::kRename:
      return "rename " + shortName(c.path) + " -> " + shortName(c.to);
    case DiskCall::kRemove:
      return "remove " + shortName(c.path);
    case DiskCall::kMkdir:
      return "mkdir " + c.path;
    case DiskCall::kSyncDir:
      return "sync dir";
  }
  return "?";
}

// The recorder puts itself in env.recorder_ and keeps the previous one, so only the innermost live
// recorder sees calls.
DiskRecorder::DiskRecorder(RecordingEnv& env, BeforeCall before)
    : env_(env), before_(std::move(before)), saved_(std::exchange(env.recorder_, this)) {}

// Restoring saved_ needs recorders to be destroyed in the reverse order of their creation.
DiskRecorder::~DiskRecorder() { env_.recorder_ = saved_; }

base::Result<int> RecordingEnv::CreateFile(const std::string& path, mode_t mode) {
  // With no recorder open, each call goes straight to the target Env unrecorded.
  if (recorder_ == nullptr) return EnvWrapper::CreateFile(path, mode);
  int fd = -1;
  base::Error err = recorder_->Call(MakeCall(DiskCall::kCreate, path), [&]() -> base::Error {
    auto made = EnvWrapper::CreateFile(path, mode);
    if (!made.ok()) return made.error();
    fd = *made;
    return {};
  });
  if (err) return err;
  // Reached only after a successful create; the descriptor is known only after the call is made,
  // so it is written into the entry already recorded.
  recorder_->calls_.back().fd = fd;
  return fd;
}

base::Error RecordingEnv::WriteFile(int fd, const std::string& path, std::string_view data) {
  if (recorder_ == nullptr) return EnvWrapper::WriteFile(fd, path, data);
  return recorder_->Call(MakeCall(DiskCall::kWrite, path, fd, {}, std::string(data)),
                         [&] { return EnvWrapper::WriteFile(fd, path, data); });
}

base::Error RecordingEnv::SyncFile(int fd, const std::string& path) {
  if (recorder_ == nullptr) return EnvWrapper::SyncFile(fd, path);
  return recorder_->Call(MakeCall(DiskCall::kSync, path, fd),
                         [&] { return EnvWrapper::SyncFile(fd, path); });
}

base::Error RecordingEnv::CloseFile(int fd, const std::string& path) {
  if (recorder_ == nullptr) return EnvWrapper::CloseFile(fd, path);
  return recorder_->Call(MakeCall(DiskCall::kClose, path, fd),
                         [&] { return EnvWrapper::CloseFile(fd, path); });
}

base::Error RecordingEnv::RenameFile(const std::string& from, const std::string& to) {
  if (recorder_ == nullptr) return EnvWrapper::RenameFile(from, to);
  return recorder_->Call(MakeCall(DiskCall::kRename, from, -1, to),
                         [&] { return EnvWrapper::RenameFile(from, to); });
}

base::Error RecordingEnv::RemoveFile(const std::string& path) {
  if (recorder_ == nullptr) return EnvWrapper::RemoveFile(path);
  return recorder_->Call(MakeCall(DiskCall::kRemove, path),
                         [&] { return EnvWrapper::RemoveFile(path); });
}

base::Error RecordingEnv::CreateDir(const std::string& path, mode_t mode) {
  if (recorder_ == nullptr) return EnvWrapper::CreateDir(path, mode);
  return recorder_->Call(MakeCall(DiskCall::kMkdir, path),
                         [&] { return EnvWrapper::CreateDir(path, mode); });
}

base::Error RecordingEnv::SyncDir(const std::string& dir) {
  if (recorder_ == nullptr) return EnvWrapper::SyncDir(dir);
  return recorder_->Call(MakeCall(DiskCall::kSyncDir, dir),
                         [&] { return EnvWrapper::SyncDir(dir); });
}

namespace {

// The operation a failed call names, as the real one would.
const char* OpName(DiskCall::Kind kind) {
  switch (kind) {
    case DiskCall::kCreate:
      return "open";
    case DiskCall::kWrite:
      return "write";
    case DiskCall::kSync:
    case DiskCall::kSyncDir:
      return "sync";
    case DiskCall::kClose:
      return "close";
    case DiskCall::kRename:
      return "rename";
    case DiskCall::kRemove:
      return "remove";
    case DiskCall::kMkdir:
      return "mkdir";
  }
  return "?";
}

}  // namespace

base::Error DiskRecorder::Call(DiskCall call, const std::function<base::Error()>& make) {
  // Indexes count from 1 over all calls, failed ones included, so index n in BeforeCall and in
  // KillBeforeCall names the same call.
  size_t index = calls_.size() + 1;
  bool flush = call.kind == DiskCall::kSync || call.kind == DiskCall::kSyncDir;
  // Only flushes advance syncs_. For example, create, write, fsync, rename and sync dir give flush
  // numbers 0, 0, 1, 0 and 2.
  size_t number = flush ? ++syncs_ : 0;
  int e = before_ ? before_(call, index) : 0;
  base::Error err;
  if (e != 0) {
    // A refused rename names both paths, joined by a space.
    std::string path = call.kind == DiskCall::kRename ? call.path + " " + call.to : call.path;
    err = base::SysError(OpName(call.kind), path, e);
  } else if (flush && number == removeSync_) {
    call.removed = true;
  } else {
    err = make();
    // A call that failed in the target Env records -1 instead of an errno, which sets it apart
    // from a failure the hook chose.
    if (err) e = -1;
  }
  call.result = e;
  calls_.push_back(std::move(call));
  return err;
}

bool KillBeforeCall(RecordingEnv& env, size_t n, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    DiskRecorder stop(env, [n](const DiskCall&, size_t index) {
      // Status 17 marks the planned stop, taken before call n is made. _exit skips the destructors
      // and atexit handlers of the forked copy.
      if (index == n) ::_exit(17);
      return 0;
    });
    body();
    ::_exit(0);
  }
  int status = 0;
  // Waits again when a signal interrupts waitpid.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  // Exit 0 means the body ended with fewer than n calls. Any other ending fails the expectation
  // above and also yields false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 17;
}

}  // namespace quillmere::config::testutil
