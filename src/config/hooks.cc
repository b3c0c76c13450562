/*
 * Holds the one process-wide StoreHooks set, built from the defaults on first use.
 * ScopedStoreHooks lays test replacements over it field by field and puts the whole earlier set
 * back when destroyed. The default rename and remove reach the disk through Disk() each time they
 * are called, so replacing only a disk call also changes what they do.
 */
#include "config/hooks.h"

#include "base/crypto.h"
#include "base/os_error.h"
#include "config/disk_ops.h"
#include "config/durable.h"
#include "config/systemd_creds_linux.h"

namespace quillmere::config {
namespace {

// This is a function-local static, so it is built once, on the first call to Hooks, Disk or
// ScopedStoreHooks.
StoreHooks& Current() {
  static StoreHooks hooks = DefaultStoreHooks();
  return hooks;
}

}  // namespace

StoreHooks DefaultStoreHooks() {
  StoreHooks h;
  // Disk() is looked up on every call rather than captured, so a disk call swapped in later takes
  // effect here too.
  h.rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (int e = Disk().rename(from, to)) return base::SysError("rename", from + " " + to, e);
    return {};
  };
  h.remove = [](const std::string& path) -> base::Error {
    if (int e = Disk().remove(path)) return base::SysError("remove", path, e);
    return {};
  };
  h.syncDir = [](const std::string& dir) { return fsyncDir(dir); };
  h.writeFile = [](const std::string& path, std::string_view data, mode_t mode) {
    return writeFileAtomicMode(path, data, mode);
  };
  h.random = [](std::span<uint8_t> buf) -> base::Result<size_t> {
    if (base::Error err = base::RandomBytes(buf)) return err;
    return buf.size();
  };
  h.encrypt = [](const base::Context& ctx, const base::Secret& plaintext) {
    return EncryptWithSystemdCreds(ctx, plaintext.view());
  };
  h.decrypt = [](const base::Context& ctx, const std::string& ciphertext) {
    return DecryptWithSystemdCreds(ctx, ciphertext);
  };
  h.disk = DefaultDiskOps();
  return h;
}

const StoreHooks& Hooks() { return Current(); }

const DiskOps& Disk() { return Current().disk; }

namespace {

// An empty std::function is skipped, so a hook the caller left unset keeps the operation already
// in force.
template <class F>
void takeIfSet(F& current, F& given) {
  if (given) current = std::move(given);
}

}  // namespace

// saved_ copies the whole current set before any field is replaced, so the destructor restores
// every field, including fields this scope did not touch.
ScopedStoreHooks::ScopedStoreHooks(StoreHooks hooks) : saved_(Current()) {
  StoreHooks& cur = Current();
  takeIfSet(cur.rename, hooks.rename);
  takeIfSet(cur.remove, hooks.remove);
  takeIfSet(cur.syncDir, hooks.syncDir);
  takeIfSet(cur.writeFile, hooks.writeFile);
  takeIfSet(cur.random, hooks.random);
  takeIfSet(cur.encrypt, hooks.encrypt);
  takeIfSet(cur.decrypt, hooks.decrypt);
  DiskOps& disk = cur.disk;
  takeIfSet(disk.create, hooks.disk.create);
  takeIfSet(disk.write, hooks.disk.write);
  takeIfSet(disk.sync, hooks.disk.sync);
  takeIfSet(disk.close, hooks.disk.close);
  takeIfSet(disk.rename, hooks.disk.rename);
  takeIfSet(disk.remove, hooks.disk.remove);
  takeIfSet(disk.mkdir, hooks.disk.mkdir);
  takeIfSet(disk.syncDir, hooks.disk.syncDir);
}

// Nested scopes restore correctly only when they are destroyed in reverse order of construction,
// as automatic objects are.
ScopedStoreHooks::~ScopedStoreHooks() { Current() = std::move(saved_); }

}  // namespace quillmere::config
