#include "disk_recorder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/durable.h"

namespace quillmere::config::testutil {
namespace {

std::string shortName(const std::string& path) {
  std::string name = baseName(path);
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

DiskRecorder::DiskRecorder(BeforeCall before) : before_(std::move(before)), scope_(Recording()) {}

StoreHooks DiskRecorder::Recording() {
  StoreHooks h;
  DiskOps& d = h.disk;
  d.create = [this](const std::string& path, mode_t mode) {
    DiskCall c = MakeCall(DiskCall::kCreate, path);
    int fd = -1;
    int e = Call(c, [&] {
      fd = real_.create(path, mode);
      return fd >= 0 ? 0 : -fd;
    });
    if (e != 0) return -e;
    calls_.back().fd = fd;
    return fd;
  };
  d.write = [this](int fd, const std::string& path, std::string_view data) {
    DiskCall c = MakeCall(DiskCall::kWrite, path, fd, {}, std::string(data));
    return Call(c, [&] { return real_.write(fd, path, data); });
  };
  d.sync = [this](int fd, const std::string& path) {
    DiskCall c = MakeCall(DiskCall::kSync, path, fd);
    return Call(c, [&] { return real_.sync(fd, path); });
  };
  d.close = [this](int fd, const std::string& path) {
    DiskCall c = MakeCall(DiskCall::kClose, path, fd);
    return Call(c, [&] { return real_.close(fd, path); });
  };
  d.rename = [this](const std::string& from, const std::string& to) {
    DiskCall c = MakeCall(DiskCall::kRename, from, -1, to);
    return Call(c, [&] { return real_.rename(from, to); });
  };
  d.remove = [this](const std::string& path) {
    DiskCall c = MakeCall(DiskCall::kRemove, path);
    return Call(c, [&] { return real_.remove(path); });
  };
  d.mkdir = [this](const std::string& path, mode_t mode) {
    DiskCall c = MakeCall(DiskCall::kMkdir, path);
    return Call(c, [&] { return real_.mkdir(path, mode); });
  };
  d.syncDir = [this](int fd, const std::string& dir) {
    DiskCall c = MakeCall(DiskCall::kSyncDir, dir, fd);
    return Call(c, [&] { return real_.syncDir(fd, dir); });
  };
  return h;
}

int DiskRecorder::Call(DiskCall call, const std::function<int()>& make) {
  size_t index = calls_.size() + 1;
  bool flush = call.kind == DiskCall::kSync || call.kind == DiskCall::kSyncDir;
  size_t number = flush ? ++syncs_ : 0;
  int e = before_ ? before_(call, index) : 0;
  if (e == 0 && flush && number == removeSync_) {
    call.removed = true;
  } else if (e == 0) {
    e = make();
  }
  call.result = e;
  calls_.push_back(std::move(call));
  return e;
}

bool KillBeforeCall(size_t n, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    DiskRecorder stop([n](const DiskCall&, size_t index) {
      if (index == n) ::_exit(17);
      return 0;
    });
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 17;
}

}  // namespace quillmere::config::testutil
