#include "config/hooks.h"

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "config/durable.h"
#include "config/os_error.h"
#include "config/systemd_creds_linux.h"

namespace quillmere::config {
namespace {

StoreHooks& Current() {
  static StoreHooks hooks = DefaultStoreHooks();
  return hooks;
}

}  // namespace

StoreHooks DefaultStoreHooks() {
  StoreHooks h;
  h.rename = [](const std::string& from, const std::string& to) -> base::Error {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return PathError("rename", from + " " + to, errno);
    }
    return {};
  };
  h.remove = [](const std::string& path) -> base::Error {
    if (::remove(path.c_str()) != 0) return PathError("remove", path, errno);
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
  h.encrypt = [](const base::Context& ctx, const std::string& plaintext) {
    return EncryptWithSystemdCreds(ctx, plaintext);
  };
  h.decrypt = [](const base::Context& ctx, const std::string& ciphertext) {
    return DecryptWithSystemdCreds(ctx, ciphertext);
  };
  return h;
}

const StoreHooks& Hooks() { return Current(); }

ScopedStoreHooks::ScopedStoreHooks(StoreHooks hooks) : saved_(Current()) {
  StoreHooks& cur = Current();
  if (hooks.rename) cur.rename = std::move(hooks.rename);
  if (hooks.remove) cur.remove = std::move(hooks.remove);
  if (hooks.syncDir) cur.syncDir = std::move(hooks.syncDir);
  if (hooks.writeFile) cur.writeFile = std::move(hooks.writeFile);
  if (hooks.random) cur.random = std::move(hooks.random);
  if (hooks.encrypt) cur.encrypt = std::move(hooks.encrypt);
  if (hooks.decrypt) cur.decrypt = std::move(hooks.decrypt);
}

ScopedStoreHooks::~ScopedStoreHooks() { Current() = std::move(saved_); }

}  // namespace quillmere::config
