#include "config/systemd_creds_linux.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/child_process.h"
#include "base/scope_exit.h"
#include "config/durable.h"

namespace quillmere::config {
namespace {

constexpr auto kToolTimeout = std::chrono::seconds(10);

// Capture of the tool's standard output: at most `limit` bytes are kept, the
// surplus is dropped without the child ever seeing a write error. Growth
// copies into a fresh allocation and wipes the old one, so no stale copy of
// a decrypted envelope stays on the heap.
class boundedOutput {
 public:
  ~boundedOutput() { Wipe(); }
  void Write(const char* p, size_t n) {
    size_t room = limit_ > held_ ? limit_ - held_ : 0;
    size_t take = std::min(n, room);
    if (take > 0) {
      Reserve(held_ + take);
      std::memcpy(buffer_.get() + held_, p, take);
      held_ += take;
    }
    if (take < n) exceeded_ = true;
  }
  bool exceeded() const { return exceeded_; }
  size_t size() const { return held_; }
  base::Secret Copy() const { return base::Secret(std::string_view(buffer_.get(), held_)); }
  void Wipe() {
    if (buffer_) zeroBytes(buffer_.get(), cap_);
    held_ = 0;
  }

 private:
  void Reserve(size_t want) {
    if (want <= cap_) return;
    size_t cap = std::max<size_t>(cap_ * 2, 4096);
    while (cap < want) cap *= 2;
    cap = std::min(cap, limit_);
    auto next = std::make_unique<char[]>(cap);
    if (held_ > 0) std::memcpy(next.get(), buffer_.get(), held_);
    if (buffer_) zeroBytes(buffer_.get(), cap_);
    buffer_ = std::move(next);
    cap_ = cap;
  }
  std::unique_ptr<char[]> buffer_;
  size_t cap_ = 0;
  size_t held_ = 0;
  const size_t limit_ = kPersistenceFileLimit;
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
  return out.Copy();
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
