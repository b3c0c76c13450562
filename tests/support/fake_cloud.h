// An HTTPS server on a loopback port that stands in for the cloud agent API.
// Each path answers from a route the test sets (a fixed answer, a sequence,
// or a function of the request); every request is recorded. Answers can be
// any status and body, a redirect, a hang that lasts until the fixture stops,
// or a dropped connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace quillmere::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  // The first value of a header, names compared without regard to case.
  std::string Header(std::string_view name) const;
};

struct FakeAnswer {
  enum class Kind { kRespond, kHang, kDrop, kCutOff };
  Kind kind = Kind::kRespond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeAnswer Json(int status, std::string body);
  static FakeAnswer Redirect(int status, std::string location);
  // Reads the request and never answers; released when the fixture stops.
  static FakeAnswer Hang();
  // Reads the request and closes the connection without a byte of answer.
  static FakeAnswer Drop();
  // Sends the status line and headers announcing `body`, then only its first
  // half, then closes the connection.
  static FakeAnswer CutOff(int status, std::string body);
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

// An answer let out when the test chooses: each request to its route is
// recorded and then waits in the server until Release(). Stop() does not
// release it; the destructor does, so release (or destroy) it first.
class HeldAnswer {
 public:
  explicit HeldAnswer(FakeAnswer answer);
  ~HeldAnswer();  // Release()
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  // The route's handler; it may outlive this object.
  FakeHandler Handler() const;
  // Blocks until `n` requests arrived (true) or `timeout` passed (false).
  bool WaitForArrivals(size_t n, std::chrono::milliseconds timeout) const;
  // Lets every held request, and every later one, have the answer.
  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FakeCloud {
 public:
  // Serves on 127.0.0.1 with a certificate from `ca` for "127.0.0.1",
  // "localhost" and `extra_names`.
  explicit FakeCloud(TestCA& ca, const std::vector<std::string>& extra_names = {});
  ~FakeCloud();  // Stop()
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;

  // Routes for a path (method ignored). Unrouted paths answer 404 with
  // {"error":"not_found"}. Setting a route replaces the previous one.
  void Route(const std::string& path, FakeAnswer answer);
  // Answers in order; the last one repeats.
  void RouteSequence(const std::string& path, std::vector<FakeAnswer> answers);
  void RouteHandler(const std::string& path, FakeHandler handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();
  // Blocks until `n` requests to `path` were recorded (true) or `timeout`
  // passed (false).
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;

  // Releases hanging answers and stops serving. Idempotent.
  void Stop();

 private:
  struct Impl;
  FakeAnswer Answer(const RecordedRequest& req);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, FakeHandler> routes_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quillmere::testing
