// Shared set-up of the cloud client integration tests: one throwaway CA for the
// binary, a fake cloud per test, and a client that trusts that CA.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cloud/http_client.h"
#include "support/fake_cloud.h"
#include "support/test_ca.h"

namespace quillmere::cloud {

class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testing::TestCA(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override { cloud_ = std::make_unique<testing::FakeCloud>(*ca_); }
  void TearDown() override { cloud_->Stop(); }

  // A client that trusts the test CA on top of the system roots.
  HttpClient Client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return HttpClient({.timeout = timeout, .extra_ca_file = ca_->ca_file()});
  }

  inline static testing::TestCA* ca_ = nullptr;
  std::unique_ptr<testing::FakeCloud> cloud_;
};

// Runs `fn` on a thread of its own inside a network namespace made for it:
// only a loopback interface that is down, so nothing it sends leaves this
// host. Returns nullopt (with `why`) when the namespace cannot be made.
template <class T>
std::optional<T> InPrivateNetwork(const std::function<T()>& fn, std::string* why) {
  std::optional<T> out;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    out = fn();
  });
  t.join();
  return out;
}

}  // namespace quillmere::cloud
