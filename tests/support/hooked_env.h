// An Env for tests: the real Linux one, with any of the calls the binding
// store makes replaced by a function of the test. It belongs to the test
// (a fixture member or a local), so a replacement ends with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/linux_env.h"
#include "base/secret.h"

namespace quillmere::testing {

// Replacements; an empty member leaves the call to the target.
struct EnvCalls {
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Error(const std::string& dir)> syncDir;
  // The whole atomic write (Env::WriteFileAtomic).
  std::function<base::Error(const std::string& path, std::string_view data, mode_t mode)> writeFile;
  std::function<base::Result<size_t>(std::span<uint8_t> buffer)> random;
  std::function<base::Result<std::string>(const base::Context&, const base::Secret& plaintext)>
      encrypt;
  std::function<base::Result<base::Secret>(const base::Context&, const std::string& ciphertext)>
      decrypt;
};

// Ciphertext = "FAKECRED" + bytes xor 0x5a: never the plaintext, cheap, and
// decrypt refuses what encrypt did not make.
inline EnvCalls FakeCryptoHooks() {
  EnvCalls h;
  h.encrypt = [](const base::Context&, const base::Secret& plain) -> base::Result<std::string> {
    std::string out = "FAKECRED";
    for (char c : plain.view()) out += static_cast<char>(c ^ 0x5a);
    return out;
  };
  h.decrypt = [](const base::Context&, const std::string& cipher) -> base::Result<base::Secret> {
    if (cipher.rfind("FAKECRED", 0) != 0) return base::Error::New("fake decrypt: not ours");
    base::WipingString out;
    for (size_t i = 8; i < cipher.size(); ++i) out += static_cast<char>(cipher[i] ^ 0x5a);
    return base::Secret(std::move(out));
  };
  return h;
}

class HookedEnv : public base::EnvWrapper {
 public:
  // Over its own LinuxEnv, or over `target`.
  explicit HookedEnv(EnvCalls calls = {}) : EnvWrapper(&linux_), calls_(std::move(calls)) {}
  HookedEnv(base::Env* target, EnvCalls calls) : EnvWrapper(target), calls_(std::move(calls)) {}

  // Puts the non-empty members of `calls` in force until the value goes;
  // then the earlier ones are back.
  class Replacement {
   public:
    Replacement(HookedEnv& env, EnvCalls calls) : env_(env), saved_(env.calls_) {
      take(env.calls_.rename, calls.rename);
      take(env.calls_.remove, calls.remove);
      take(env.calls_.syncDir, calls.syncDir);
      take(env.calls_.writeFile, calls.writeFile);
      take(env.calls_.random, calls.random);
      take(env.calls_.encrypt, calls.encrypt);
      take(env.calls_.decrypt, calls.decrypt);
    }
    ~Replacement() { env_.calls_ = std::move(saved_); }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

   private:
    template <class F>
    static void take(F& current, F& given) {
      if (given) current = std::move(given);
    }
    HookedEnv& env_;
    EnvCalls saved_;
  };
  [[nodiscard]] Replacement Replace(EnvCalls calls) { return Replacement(*this, std::move(calls)); }

  const EnvCalls& calls() const { return calls_; }

  base::Error RenameFile(const std::string& from, const std::string& to) override {
    return calls_.rename ? calls_.rename(from, to) : EnvWrapper::RenameFile(from, to);
  }
  base::Error RemoveFile(const std::string& path) override {
    return calls_.remove ? calls_.remove(path) : EnvWrapper::RemoveFile(path);
  }
  base::Error SyncDir(const std::string& dir) override {
    return calls_.syncDir ? calls_.syncDir(dir) : EnvWrapper::SyncDir(dir);
  }
  base::Error WriteFileAtomic(const std::string& path, std::string_view data,
                              mode_t mode) override {
    return calls_.writeFile ? calls_.writeFile(path, data, mode)
                            : EnvWrapper::WriteFileAtomic(path, data, mode);
  }
  base::Result<size_t> Random(std::span<uint8_t> buffer) override {
    return calls_.random ? calls_.random(buffer) : EnvWrapper::Random(buffer);
  }
  base::Result<std::string> Encrypt(const base::Context& ctx,
                                    const base::Secret& plaintext) override {
    return calls_.encrypt ? calls_.encrypt(ctx, plaintext) : EnvWrapper::Encrypt(ctx, plaintext);
  }
  base::Result<base::Secret> Decrypt(const base::Context& ctx,
                                     const std::string& ciphertext) override {
    return calls_.decrypt ? calls_.decrypt(ctx, ciphertext) : EnvWrapper::Decrypt(ctx, ciphertext);
  }

 private:
  base::LinuxEnv linux_;
  EnvCalls calls_;
};

}  // namespace quillmere::testing
