/*
 * Runs an httplib HTTPS server on loopback whose one handler, registered for POST, GET, PUT and
 * DELETE, turns each request into a RecordedRequest, records it and looks up its path's route in
 * Answer, then acts on the FakeAnswer's kind. routes_, requests_ and stopping_ share mu_, and cv_
 * wakes both WaitForRequests and hanging handlers. HeldAnswer keeps its state in a shared_ptr so
 * the handler it gives out stays valid after it is destroyed. Stop wakes hanging handlers before
 * stopping the server and joining its thread.
 */
#include "support/fake_cloud.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "support/https_server.h"

namespace quillmere::testing {

namespace {

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  // Only IPv4 and IPv6 carry ports; any other family gives -1, which matches no real port.
  return -1;
}

// Ends the server's side of the connection from `peer_port` to `local_port`
// without answering. The socket stays owned (and later closed) by the server.
void ShutdownConnection(int local_port, int peer_port) {
  // The connection's descriptor is found by scanning this process's open descriptors and matching
  // both ports; entries such as "." and ".." parse as 0 and are skipped, and non-sockets fail
  // getsockname or getpeername.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (PortOf(local) == local_port && PortOf(peer) == peer_port) {
      // shutdown ends both directions without freeing the descriptor number, which the server
      // still closes itself.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(dir);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes go through unsigned char because tolower on a negative char is undefined; the fold is
    // per byte.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // headers is ordered by exact name, so when Content-Type and content-type are both present,
    // Content-Type sorts first and wins.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

FakeAnswer FakeAnswer::Json(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::Redirect(int status, std::string location) {
  FakeAnswer a;
  a.status = status;
  a.content_type.clear();
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

FakeAnswer FakeAnswer::Hang() {
  FakeAnswer a;
  a.kind = Kind::kHang;
  return a;
}

FakeAnswer FakeAnswer::Drop() {
  FakeAnswer a;
  a.kind = Kind::kDrop;
  return a;
}

FakeAnswer FakeAnswer::CutOff(int status, std::string body) {
  FakeAnswer a = Json(status, std::move(body));
  a.kind = Kind::kCutOff;
  return a;
}

struct HeldAnswer::State {
  FakeAnswer answer;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrivals = 0;
  bool released = false;
};

HeldAnswer::HeldAnswer(FakeAnswer answer) : state_(std::make_shared<State>()) {
  state_->answer = std::move(answer);
}

HeldAnswer::~HeldAnswer() { Release(); }

FakeHandler HeldAnswer::Handler() const {
  // The lambda captures the shared State rather than this, so a server thread still waiting can
  // finish after the HeldAnswer is gone.
  return [state = state_](const RecordedRequest&) {
    std::unique_lock lock(state->mu);
    // Each arrival is counted and announced before the wait, so WaitForArrivals wakes on it;
    // released stays true, so later requests pass straight through.
    ++state->arrivals;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->released; });
    return state->answer;
  };
}

bool HeldAnswer::WaitForArrivals(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->arrivals >= n; });
}

void HeldAnswer::Release() {
  {
    std::lock_guard g(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

struct FakeCloud::Impl {
  Impl(const ServerCert& cert) : server(cert.cert_file.c_str(), cert.key_file.c_str()) {}
  httplib::SSLServer server;
};

FakeCloud::FakeCloud(TestCA& ca, const std::vector<std::string>& extra_names) {
  // A dropped connection must not kill the test process when the server
  // writes to it afterwards.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  names.insert(names.end(), extra_names.begin(), extra_names.end());
  impl_ = std::make_unique<Impl>(ca.Issue(names));
  if (!impl_->server.is_valid()) throw std::runtime_error("fake cloud: bad certificate");

  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // Copying into the multimap keeps repeated header names.
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    FakeAnswer a = Answer(r);
    switch (a.kind) {
      case FakeAnswer::Kind::kRespond:
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        // An empty body sends no content at all, so a redirect goes out with status and Location
        // only.
        if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
        break;
      case FakeAnswer::Kind::kHang: {
        std::unique_lock lock(mu_);
        // Waits on the same mu_ and cv_ that Stop sets and notifies, so only Stop ends the hang;
        // the 503 is what the handler sets afterwards.
        cv_.wait(lock, [this] { return stopping_; });
        res.status = 503;
        break;
      }
      case FakeAnswer::Kind::kCutOff: {
        res.status = a.status;
        std::string body = a.body;
        // The provider announces body.size() bytes but writes half of them (5 of a 10-byte body)
        // and returns false, ending the response short.
        res.set_content_provider(body.size(), a.content_type,
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size() / 2);
                                   return false;  // the rest never comes
                                 });
        break;
      }
      case FakeAnswer::Kind::kDrop:
        // The local and remote ports name this connection; it is shut before the handler returns,
        // so the 500 has no open connection to go to.
        ShutdownConnection(req.local_port, req.remote_port);
        res.status = 500;
        break;
    }
  };
  impl_->server.Post(".*", handle);
  impl_->server.Get(".*", handle);
  impl_->server.Put(".*", handle);
  impl_->server.Delete(".*", handle);

  port_ = ServeOnLoopback(impl_->server, thread_, "fake cloud");
}

FakeCloud::~FakeCloud() { Stop(); }

std::string FakeCloud::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::Route(const std::string& path, FakeAnswer answer) {
  RouteHandler(path, [answer](const RecordedRequest&) { return answer; });
}

void FakeCloud::RouteSequence(const std::string& path, std::vector<FakeAnswer> answers) {
  // An empty list is refused because answers.size() - 1 would wrap around.
  if (answers.empty()) throw std::invalid_argument("fake cloud: empty sequence");
  // The counter is shared by every copy of the handler and locked, as requests can arrive at once;
  // with three answers, requests get 0, 1, 2, then 2 from then on.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  RouteHandler(path, [state, answers = std::move(answers)](const RecordedRequest&) {
    std::lock_guard g(state->first);
    size_t i = std::min(state->second++, answers.size() - 1);
    return answers[i];
  });
}

void FakeCloud::RouteHandler(const std::string& path, FakeHandler handler) {
  std::lock_guard g(mu_);
  routes_[path] = std::move(handler);
}

// The request is recorded and the handler copied under mu_, but the handler runs after the lock is
// released, so a held or hanging handler blocks neither recording, routing nor waiting.
FakeAnswer FakeCloud::Answer(const RecordedRequest& req) {
  FakeHandler handler;
  {
    std::lock_guard g(mu_);
    requests_.push_back(req);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) handler = it->second;
  }
  cv_.notify_all();
  if (!handler) return FakeAnswer::Json(404, R"({"error":"not_found"})");
  return handler(req);
}

std::vector<RecordedRequest> FakeCloud::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeCloud::RequestsTo(const std::string& path) const {
  std::lock_guard g(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeCloud::ClearRequests() {
  std::lock_guard g(mu_);
  requests_.clear();
}

bool FakeCloud::WaitForRequests(const std::string& path, size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is redone on each wakeup, since Answer notifies for requests to any path.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& r : requests_) count += r.path == path;
    return count >= n;
  });
}

void FakeCloud::Stop() {
  {
    std::lock_guard g(mu_);
    // Repeat calls return here, so the destructor after an explicit Stop neither stops the server
    // nor joins the thread twice.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillmere::testing
