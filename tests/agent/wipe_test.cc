// Secrets that pass through the agent are overwritten before their memory
// goes back to the allocator, on every way out. This executable replaces the
// global allocation functions: while a thread watches for a secret, every
// block it frees is searched for that secret first.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

#include "agent/refresh.h"
#include "base/crypto.h"
#include "linkmgr/cloud_env.h"

namespace {

thread_local std::string_view watched;
thread_local bool seen = false;

void Inspect(const void* p, size_t n) {
  if (watched.empty() || p == nullptr || seen) return;
  seen = memmem(p, n, watched.data(), watched.size()) != nullptr;
}

// Watches the calling thread's frees for `secret` while it lives.
class FreedSecretWatch {
 public:
  explicit FreedSecretWatch(std::string_view secret) {
    watched = secret;
    seen = false;
  }
  ~FreedSecretWatch() { watched = {}; }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;
  bool Seen() const { return seen; }
};

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) Inspect(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  Inspect(p, n);
  std::free(p);
}

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Longer than any string kept inside a std::string object itself.
constexpr std::string_view kBootstrapToken = "bst-wipe-Qz7Wm3Kx9Rb2Lp5THj4Vn8Yc";

class Wipes : public linkmgr::testenv::CloudSessionTest {};

// What the cloud sends while pairing: the bootstrap token in the approval,
// the binding's secrets in the bootstrap answer. The caller gets its own
// copy to wipe; nothing else keeps one.
TEST_F(Wipes, PairingAnswers) {
  constexpr std::string_view kIotToken = "iot-wipe-Uv3Hs8Ld1Wq6Kt2ZYe7Cb4Np";
  cloud->Route(linkmgr::testenv::kTokenPath,
               testing::FakeAnswer::Json(
                   200, fmt::format(R"({{"bootstrap_token":"{}","token_type":"bootstrap"}})",
                                    kBootstrapToken)));
  cloud->Route(
      linkmgr::testenv::kBootstrapPath,
      testing::FakeAnswer::Json(
          200, fmt::format(R"({{"iot_endpoint":"broker.iot.example.test","thing_name":"thing-w",)"
                           R"("iot_token":"{}","command_signing_key":"sgk-w-1234567890abcdef",)"
                           R"("iot_token_expires_at":1900000000,)"
                           R"("uninstall_token":"uni-w-1234567890abcdef","endpoint_id":"ep-w"}})",
                           kIotToken)));
  Wire();
  {
    FreedSecretWatch watch(kBootstrapToken);
    {
      auto token = pairer->PollForApproval(base::Context::Background(), "dev-1", 5s);
      ASSERT_TRUE(token.ok()) << token.error().Message();
      EXPECT_EQ(*token, kBootstrapToken);
      base::Wipe(*token);
    }
    EXPECT_FALSE(watch.Seen());
  }
  {
    FreedSecretWatch watch(kIotToken);
    {
      auto binding = bootstrapper->Bootstrap(base::Context::Background(), "bst-1");
      ASSERT_TRUE(binding.ok()) << binding.error().Message();
      EXPECT_EQ(binding->iot_token, kIotToken);
      binding->Wipe();
    }
    EXPECT_FALSE(watch.Seen());
  }
}

// The refresh answer carries the new token and key; whatever becomes of
// the answer, neither is left in memory the refresh gave back.
TEST_F(Wipes, RefreshAnswer) {
  constexpr std::string_view kNewToken = "iot-wipe-Tg5Xb2Wk7Mr9Qh4NBw6Nc1Tz";
  constexpr std::string_view kNewKey = "sgk-wipe-Pd8Lz3Jv6Cw1Ny5BMx9Dq4Rv";
  struct Case {
    const char* name;
    std::string body;
    agent::refreshClass want;
  } cases[] = {
      {"success",
       fmt::format(R"({{"iot_token":"{}","command_signing_key":"{}","expires_at":4102444800}})",
                   kNewToken, kNewKey),
       agent::refreshClass::success},
      {"incomplete", fmt::format(R"({{"iot_token":"{}","expires_at":4102444800}})", kNewToken),
       agent::refreshClass::ambiguous},
      {"a member of the wrong type",
       fmt::format(R"({{"iot_token":"{}","command_signing_key":"{}","expires_at":"never"}})",
                   kNewToken, kNewKey),
       agent::refreshClass::ambiguous},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud->Route("/agent/token/refresh", testing::FakeAnswer::Json(200, c.body));
    config::Config binding = linkmgr::testenv::SampleBinding();
    binding.ApiBase = cloud->base_url();
    binding.IotTokenExpiresAt = 1;
    bool tokenLeaked, keyLeaked;
    agent::refreshClass got;
    {
      // One secret per run: the watch looks for one at a time.
      for (std::string_view secret : {kNewToken, kNewKey}) {
        config::Config copy = binding;
        FreedSecretWatch watch(secret);
        agent::refreshAttempt a = agent::maybeRefreshCredentials(
            *client, copy, copy.IotToken, copy.CommandSigningKey, std::chrono::system_clock::now());
        got = a.result;
        // What the caller is handed is the caller's to wipe.
        base::Wipe(a.token);
        base::Wipe(a.key);
        copy.WipeSecrets();
        (secret == kNewToken ? tokenLeaked : keyLeaked) = watch.Seen();
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(tokenLeaked);
    EXPECT_FALSE(keyLeaked);
  }
}

}  // namespace
}  // namespace quillmere
