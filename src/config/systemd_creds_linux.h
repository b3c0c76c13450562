// Host-key encryption of the credential envelope through the outside
// systemd-creds tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/result.h"
#include "base/secret.h"

namespace quillmere::config {

inline constexpr char kSystemdCredsPath[] = "/usr/bin/systemd-creds";
inline constexpr char kCredentialName[] = "quillmere-agent-binding";

// Runs "systemd-creds encrypt --with-key=host" over `plaintext`.
base::Result<std::string> EncryptWithSystemdCreds(const base::Context& ctx,
                                                  std::string_view plaintext);
// Runs "systemd-creds decrypt" over `ciphertext`; the result is a secret.
base::Result<base::Secret> DecryptWithSystemdCreds(const base::Context& ctx,
                                                   const std::string& ciphertext);

// Runs the tool at kSystemdCredsPath with `args` (args[0] is the verb named
// in messages), `input` on standard input, an empty environment, standard
// error discarded and standard output captured up to 1 MiB, for at most 10
// seconds (the child is killed then). Fails with "timeout", "exec failed",
// "output exceeds bound" or "rejected (empty output)"; the capture is wiped on
// every path.
base::Result<base::Secret> runSystemdCreds(const base::Context& ctx,
                                           const std::vector<std::string>& args,
                                           std::string_view input);

// An Env whose host key is systemd-creds' (the two calls above); every
// other call goes to `target`.
class SystemdCredsEnv : public base::EnvWrapper {
 public:
  explicit SystemdCredsEnv(base::Env* target) : EnvWrapper(target) {}
  base::Result<std::string> Encrypt(const base::Context& ctx,
                                    const base::Secret& plaintext) override {
    return EncryptWithSystemdCreds(ctx, plaintext.view());
  }
  base::Result<base::Secret> Decrypt(const base::Context& ctx,
                                     const std::string& ciphertext) override {
    return DecryptWithSystemdCreds(ctx, ciphertext);
  }
};

// runSystemdCreds with another executable; tests run stand-ins through it.
base::Result<base::Secret> runCredsTool(const std::string& toolPath, const base::Context& ctx,
                                        const std::vector<std::string>& args,
                                        std::string_view input);

}  // namespace quillmere::config
