/*
 * Builds the cloud faults that FakeCloud alone cannot give. ClosedPort binds an ephemeral loopback
 * port and keeps the socket open without listening, so connections there are refused while no
 * other socket can take the port. StallingCloud runs an httplib HTTPS server whose handler counts
 * each request and then blocks in its body provider until Stop sets stopping_ and wakes it; the
 * destructor runs Stop. Truncated and Padded derive broken or oversized answers from a good one,
 * and EnterPrivateLoopbackNetwork isolates the calling thread's network.
 */
#include "support/cloud_faults.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/https_server.h"

namespace quillmere::testing {

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("closed port: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address has port 0, so the kernel picks a free port; getsockname reads back which
  // one.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd_);
    throw std::runtime_error("closed port: bind");
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() { close(fd_); }

struct StallingCloud::Impl {
  explicit Impl(const ServerCert& cert) : server(cert.cert_file.c_str(), cert.key_file.c_str()) {}
  httplib::SSLServer server;
};

StallingCloud::StallingCloud(TestCA& ca, int status) {
  impl_ = std::make_unique<Impl>(ca.Issue({"127.0.0.1", "localhost"}));
  if (!impl_->server.is_valid()) throw std::runtime_error("stalling cloud: bad certificate");
  impl_->server.Post(".*", [this, status](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    res.status = status;
    // The status line and headers go out before the provider is asked for
    // the body; it never gives any.
    res.set_content_provider(64, "application/json", [this](size_t, size_t, httplib::DataSink&) {
      std::unique_lock lock(mu_);
      // Each stalled connection holds a server thread here until Stop wakes it; returning false
      // then ends the response with none of the announced 64 bytes sent.
      cv_.wait(lock, [this] { return stopping_; });
      return false;
    });
  });
  port_ = ServeOnLoopback(impl_->server, thread_, "stalling cloud");
}

StallingCloud::~StallingCloud() { Stop(); }

std::string StallingCloud::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void StallingCloud::Stop() {
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Stalled providers are woken before server.stop(), so their handlers can finish while the
  // server stops and its thread is joined.
  cv_.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

FakeAnswer Truncated(const FakeAnswer& good) {
  FakeAnswer a = good;
  // An empty body stays empty.
  if (!a.body.empty()) a.body.pop_back();
  return a;
}

FakeAnswer Padded(const FakeAnswer& good, size_t pad) {
  FakeAnswer a = good;
  // substr(1) drops the opening brace: with pad 2, {"a":1} becomes {"padding":"xx","a":1}, and {}
  // becomes {"padding":"xx"} with no comma.
  std::string rest = good.body.substr(1);
  a.body = "{\"padding\":\"" + std::string(pad, 'x') + "\"" + (rest == "}" ? "" : ",") + rest;
  return a;
}

bool EnterPrivateLoopbackNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Loopback in a new namespace starts down; its flags are read, IFF_UP added, and written back.
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

}  // namespace quillmere::testing
