// Env: what the program asks of the machine it runs on, in one object.
// `main` builds one (LinuxEnv, wrapped by the layers that need other
// modules) and hands it down; nothing reads a process-wide replaceable
// operation. A test passes an EnvWrapper over a real Env that overrides
// only the calls it cares about, so a fake ends with the test's own object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace quillmere::base {

// Prefix and suffix of WriteFileAtomic's temporary files.
inline constexpr std::string_view kTempPrefix = ".quillmere-linux-";
inline constexpr std::string_view kTempSuffix = ".tmp";

class Env {
 public:
  Env() = default;
  virtual ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // ---- Files ----
  // Every create, write, flush, close, rename, removal, mkdir and directory
  // flush by which the binding store changes its directory, the inside of
  // atomic writes included, so that a test can record what a transaction
  // does to the disk, fail one call, or stop the process before one. Reads
  // change nothing and stay direct. Errors are SysError's
  // ("<op> <path>: <strerror>").

  // open(2) with O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC: a descriptor.
  // A name already taken wraps ErrExist.
  virtual Result<int> CreateFile(const std::string& path, mode_t mode) = 0;
  // Writes all of `data` at the file's offset.
  virtual Error WriteFile(int fd, const std::string& path, std::string_view data) = 0;
  // fsync(2) of a file made by CreateFile.
  virtual Error SyncFile(int fd, const std::string& path) = 0;
  virtual Error CloseFile(int fd, const std::string& path) = 0;
  virtual Error RenameFile(const std::string& from, const std::string& to) = 0;
  // remove(3): unlink, or rmdir for a directory.
  virtual Error RemoveFile(const std::string& path) = 0;
  // mkdir(2) of one directory; an existing name wraps ErrExist.
  virtual Error CreateDir(const std::string& path, mode_t mode) = 0;
  // Makes the renames and removals inside `dir` durable.
  virtual Error SyncDir(const std::string& dir) = 0;

  // Replaces the file at `path` with `data` and permission bits `mode`: a
  // new temporary file in the same directory is written, flushed, closed
  // and renamed over `path`. On failure the target is untouched and the
  // temporary file is gone. Missing directories are created 0700. Does not
  // sync the directory. Made of the calls above on this Env, so a wrapper
  // that records them sees the inside; a test may replace it whole.
  virtual Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

  // ---- Randomness and the host key ----

  // Fills the buffer from the system's random source; how many bytes were
  // filled.
  virtual Result<size_t> Random(std::span<uint8_t> buffer) = 0;
  // Seals a secret with the host's key, and opens what that sealed.
  virtual Result<std::string> Encrypt(const Context& ctx, const Secret& plaintext) = 0;
  virtual Result<Secret> Decrypt(const Context& ctx, const std::string& ciphertext) = 0;
};

// Creates `dir` and each missing parent with `mode` through env's CreateDir
// (MakeDirs of os_error.h).
Error MakeDirs(Env& env, const std::string& dir, mode_t mode);

// An Env that hands every call to `target`. A test derives from it and
// overrides only what it replaces. WriteFileAtomic is not forwarded: it runs
// over this wrapper's own file calls, so that what a wrapper records or
// fails inside an atomic write is seen.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Result<int> CreateFile(const std::string& path, mode_t mode) override {
    return target_->CreateFile(path, mode);
  }
  Error WriteFile(int fd, const std::string& path, std::string_view data) override {
    return target_->WriteFile(fd, path, data);
  }
  Error SyncFile(int fd, const std::string& path) override { return target_->SyncFile(fd, path); }
  Error CloseFile(int fd, const std::string& path) override { return target_->CloseFile(fd, path); }
  Error RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  Error RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  Error CreateDir(const std::string& path, mode_t mode) override {
    return target_->CreateDir(path, mode);
  }
  Error SyncDir(const std::string& dir) override { return target_->SyncDir(dir); }
  Result<size_t> Random(std::span<uint8_t> buffer) override { return target_->Random(buffer); }
  Result<std::string> Encrypt(const Context& ctx, const Secret& plaintext) override {
    return target_->Encrypt(ctx, plaintext);
  }
  Result<Secret> Decrypt(const Context& ctx, const std::string& ciphertext) override {
    return target_->Decrypt(ctx, ciphertext);
  }

 private:
  Env* target_;
};

}  // namespace quillmere::base
