// The store's replaceable process-wide operations. They are set once before
// the store is used and only read afterwards, so they carry no lock; tests
// swap the whole set through ScopedStoreHooks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "config/disk_ops.h"

namespace quillmere::config {

struct StoreHooks {
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Error(const std::string& dir)> syncDir;
  // Atomic, flushed replacement of one store file (writeFileAtomicMode). It
  // does not sync the directory.
  std::function<base::Error(const std::string& path, std::string_view data, mode_t mode)> writeFile;
  // Fills the buffer; returns how many bytes were filled.
  std::function<base::Result<size_t>(std::span<uint8_t> buffer)> random;
  std::function<base::Result<std::string>(const base::Context&, const base::Secret& plaintext)>
      encrypt;
  std::function<base::Result<base::Secret>(const base::Context&, const std::string& ciphertext)>
      decrypt;
  // The system calls under all of them (disk_ops.h).
  DiskOps disk;
};

// The plain operations: rename and remove through the disk calls,
// fsyncDir, writeFileAtomicMode, getrandom, EncryptWithSystemdCreds,
// DecryptWithSystemdCreds, and the plain system calls.
StoreHooks DefaultStoreHooks();

// The hooks in force.
const StoreHooks& Hooks();

// Installs `hooks` for its lifetime and restores the previous set after.
// Members left empty (disk calls included) keep the operation in force.
class ScopedStoreHooks {
 public:
  explicit ScopedStoreHooks(StoreHooks hooks);
  ~ScopedStoreHooks();
  ScopedStoreHooks(const ScopedStoreHooks&) = delete;
  ScopedStoreHooks& operator=(const ScopedStoreHooks&) = delete;

 private:
  StoreHooks saved_;
};

}  // namespace quillmere::config
