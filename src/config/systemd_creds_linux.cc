#include "config/systemd_creds_linux.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/child_process.h"
#include "base/scope_exit.h"
#include "config/durable.h"

namespace quillmere::config {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(10);

// Capture of the tool's standard output: at most kPersistenceFileLimit bytes
// are kept, the surplus is dropped without the child ever seeing a write
// error. It may be a decrypted envelope: it is kept in wiping memory, on the
// heap from the start, so neither growth nor any way out leaves a copy.
class boundedOutput {
 public:
  boundedOutput() { held_.reserve(kInitial); }
  void Write(const char* p, size_t n) {
    size_t room = kPersistenceFileLimit - std::min(held_.size(), kPersistenceFileLimit);
    size_t take = std::min(n, room);
    // Doubling, but never past the limit.
    if (held_.size() + take > held_.capacity()) {
      held_.reserve(
          std::min(std::max(2 * held_.capacity(), held_.size() + take), kPersistenceFileLimit));
    }
    held_.append(p, take);
    if (take < n) exceeded_ = true;
  }
  bool exceeded() const { return exceeded_; }
  size_t size() const { return held_.size(); }
  base::Secret Take() { return base::Secret(std::move(held_)); }

 private:
  // Past the short-string buffer inside the object, which nothing wipes.
  static constexpr size_t kInitial = 4096;
  base::WipingString held_;
  bool exceeded_ = false;
};

}  // namespace

base::Result<base::Secret> runCredsTool(const std::string& toolPath, const base::Context& ctx,
                                        const std::vector<std::string>& args,
                                        std::string_view input) {
  const std::string verb = args.empty() ? std::string() : args[0];
  if (input.empty())
    return base::Error::New(fmt::format("config: systemd-creds {}: empty input", verb));
  if (input.size() > kPersistenceFileLimit) {
    return base::Error::New(fmt::format("config: systemd-creds {}: input exceeds bound", verb));
  }
  auto [runCtx, cancel] = base::WithTimeout(ctx, kToolTimeout);
  base::ScopeExit release(cancel);

  base::ChildCommand cmd{.argv = {toolPath}, .input = input};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  boundedOutput out;
  base::ChildExit run =
      base::RunChild(runCtx, cmd, [&out](const char* p, size_t n) { out.Write(p, n); });
  if (base::Is(runCtx.Err(), base::ErrDeadlineExceeded)) {
    return base::Error::New(fmt::format("config: systemd-creds {}: timeout", verb));
  }
  // Without a status there is no success to report: with SIGCHLD ignored
  // the kernel reaps the tool itself and its exit status is gone.
  if (!run.Succeeded()) {
    return base::Error::New(fmt::format("config: systemd-creds {}: exec failed", verb));
  }
  if (out.exceeded()) {
    return base::Error::New(fmt::format("config: systemd-creds {}: output exceeds bound", verb));
  }
  if (out.size() == 0) {
    return base::Error::New(fmt::format("config: systemd-creds {}: rejected (empty output)", verb));
  }
  return out.Take();
}

base::Result<base::Secret> runSystemdCreds(const base::Context& ctx,
                                           const std::vector<std::string>& args,
                                           std::string_view input) {
  return runCredsTool(kSystemdCredsPath, ctx, args, input);
}

base::Result<std::string> EncryptWithSystemdCreds(const base::Context& ctx,
                                                  std::string_view plaintext) {
  auto cipher = runSystemdCreds(
      ctx, {"encrypt", "--with-key=host", std::string("--name=") + kCredentialName, "-", "-"},
      plaintext);
  if (!cipher.ok()) return cipher.error();
  return std::string(cipher->view());
}

base::Result<base::Secret> DecryptWithSystemdCreds(const base::Context& ctx,
                                                   const std::string& ciphertext) {
  return runSystemdCreds(ctx, {"decrypt", std::string("--name=") + kCredentialName, "-", "-"},
                         ciphertext);
}

}  // namespace quillmere::config
