// LinuxEnv: the Env of this system. Files through the plain system calls,
// randomness from getrandom. It has no host key: the layer that knows the
// host's credential tool wraps it (config::SystemdCredsEnv).
#pragma once

#include "base/env.h"

namespace quillmere::base {

// Wrapped by Encrypt and Decrypt of an Env without a host key.
extern const Error ErrNoHostKey;  // "env: no host key"

class LinuxEnv : public Env {
 public:
  Result<int> CreateFile(const std::string& path, mode_t mode) override;
  Error WriteFile(int fd, const std::string& path, std::string_view data) override;
  Error SyncFile(int fd, const std::string& path) override;
  Error CloseFile(int fd, const std::string& path) override;
  Error RenameFile(const std::string& from, const std::string& to) override;
  Error RemoveFile(const std::string& path) override;
  Error CreateDir(const std::string& path, mode_t mode) override;
  Error SyncDir(const std::string& dir) override;
  Result<size_t> Random(std::span<uint8_t> buffer) override;
  Result<std::string> Encrypt(const Context& ctx, const Secret& plaintext) override;
  Result<Secret> Decrypt(const Context& ctx, const std::string& ciphertext) override;
};

}  // namespace quillmere::base
