// Request lines on the control channel, through the server's line reader,
// decoding and dispatch, over a socket pair with a recording handler.
// Whatever arrives, each request line gets exactly one final response, and
// every line written back is a well-formed response.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "check.h"
#include "ipc/protocol.h"
#include "ipc/server_linux.h"

using namespace quillmere;

namespace {

// Answers every call with fixed data, emitting events on the two streaming calls and failing on
// some inputs, so that events, results and errors all reach the response writer; accepted calls
// are recorded under a mutex.
class RecordingHandler : public ipc::Handler {
 public:
  base::Error CancelPairing(const base::Context&) override { return record("cancel"); }
  base::Error Relink(const base::Context&, const ipc::EmitFunc& emit) override {
    emit({"approved", "", "", ""});
    return record("relink");
  }
  base::Error SetDiagnosticsConsent(const base::Context&, bool,
                                    const std::string& source) override {
    return record("consent:" + source);
  }
  base::Error StartPairing(const base::Context&, const ipc::StartPairingParams& p,
                           const ipc::EmitFunc& emit) override {
    // The decoder must pass the refresh attempt only as 0 or 1; any other value aborts the run.
    FUZZ_CHECK(p.namespace_refresh_attempt == 0 || p.namespace_refresh_attempt == 1);
    emit({"code", "ABCD-EFGH", "https://example.com/link", ""});
    // The event is emitted before the error, so a failing call still yields events followed by one
    // final response.
    if (p.host_key_preflight_complete) return ipc::CodedError("pairing_in_progress");
    return record("start");
  }
  ipc::StatusPayload Status(const base::Context&) override {
    ipc::StatusPayload s;
    s.state = "linked";
    s.endpoint_id = "ep-1";
    s.capabilities = {"wake", "shutdown"};
    s.network_subnets = {"192.0.2.0/24"};
    return s;
  }
  base::Error Unlink(const base::Context&) override {
    // Always fails, with a plain error joined to a coded one.
    return base::Join({base::Error::New("falhou"), ipc::CodedError("unlink_failed")});
  }
  base::Result<ipc::WakeRecord> Wake(const base::Context&, const std::string& mac) override {
    FUZZ_CHECK(!mac.empty());
    // Odd-length addresses fail with a code, so Wake yields both results and errors.
    if (mac.size() % 2) return ipc::CodedError("invalid_target_mac");
    ipc::WakeRecord w;
    w.id = 1;
    w.mac = mac;
    w.sent = {{"lan0", "192.0.2.0/24", "192.0.2.255:9"}};
    w.outcome = "pending";
    return w;
  }
  base::Result<ipc::WakeRecord> WaitWake(const base::Context&, int64_t id) override {
    // The decoder must hand over only ids of 1 or more; id 1 is known, higher ones fail.
    FUZZ_CHECK(id >= 1);
    if (id > 1) return ipc::CodedError("unknown_wake");
    ipc::WakeRecord w;
    w.id = id;
    w.outcome = "confirmed";
    w.seconds = 0;
    return w;
  }

 private:
  base::Error record(std::string call) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Request lines the server will read: it stops at the first one too long.
size_t ExpectedFinals(std::string_view in) {
  // For "a\n\nb" it counts 3: the empty line counts, and so does a last line without a line feed;
  // "a\n" counts 1.
  size_t n = 0;
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line over the limit ends the count, along with everything after it; the carriage return
    // was dropped first, so it does not count toward the limit.
    if (line.size() > ipc::MaxMessageBytes) break;
    ++n;
    if (lf == std::string_view::npos) break;
    in.remove_prefix(lf + 1);
  }
  return n;
}

// Writes `in` to `fd` and reads everything back until the peer's end.
std::string Exchange(int fd, std::string_view in) {
  // Non-blocking, so that a full send buffer cannot stall this loop while the server waits for its
  // responses to be read.
  FUZZ_CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
  std::string out;
  bool writing = true;
  // Empty input half-closes at once, so the server sees end of input without any send.
  if (in.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // A failed poll, such as an interrupted one, is simply retried.
    if (::poll(&p, 1, -1) < 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR))) {
      // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE; that case shows up
      // as an error return instead.
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
      if (n > 0) in.remove_prefix(static_cast<size_t>(n));
      // Any other send error drops the rest of the input, which then half-closes just below.
      if (n < 0 && errno != EAGAIN && errno != EINTR) in = {};
      if (in.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of stream or a hard read error ends the exchange; EAGAIN and EINTR just wait for the
      // next poll.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int sv[2];
  // sv[0] is the server's end and sv[1] the client's.
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  RecordingHandler handler;
  // Once Serve returns, the server half-closes its side so that Exchange reads end of stream and
  // returns.
  std::thread server([&] {
    (void)ipc::Serve(base::Context::Background(), sv[0], handler);
    ::shutdown(sv[0], SHUT_WR);
  });
  std::string out = Exchange(sv[1], in);
  // Neither end is closed until the server thread has finished with sv[0].
  server.join();
  ::close(sv[0]);
  ::close(sv[1]);

  size_t finals = 0;
  std::string_view rest = out;
  // Every response line ends in a line feed, which also keeps the find below from returning npos.
  FUZZ_CHECK(rest.empty() || rest.back() == '\n');
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    FUZZ_CHECK(line.size() <= ipc::MaxMessageBytes);
    auto r = ipc::DecodeResponse(line);
    FUZZ_CHECK(r.ok());
    FUZZ_CHECK(r->schema_version == ipc::SchemaVersion);
    // What the server writes, its own client accepts.
    FUZZ_CHECK(ipc::validateResponse(*r, r->id).ok());
    // Events are not counted; every other response is final, and their number must match the
    // request lines the server should have read.
    if (r->type != ipc::ResponseEvent) ++finals;
  }
  FUZZ_CHECK(finals == ExpectedFinals(in));
  return 0;
}
