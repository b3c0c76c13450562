// The HTTP layer against real failures: a name that does not resolve, a
// closed port, an untrusted certificate, a server that never answers, a
// dropped connection; and what every exchange promises (no redirects, the
// answer bound, cancellation).
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cloud/platform.h"
#include "support/https_server.h"
#include "support/ok.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "test_env.h"

namespace quillmere::cloud {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeAnswer;

// A loopback port that is bound but never listens: connecting is refused.
class ClosedPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reports it. Since
  // the socket never listens, a connect to that port is refused while this object keeps the port
  // held.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing frees the port, so the object must outlive every post aimed at it.
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using Clock = std::chrono::steady_clock;

// An empty file name adds no extra roots, leaving the client with only the system roots, which do
// not include the test CA.
HttpClient WithRoots(std::string ca_file) {
  HttpClient::Options o;
  o.extra_ca_file = std::move(ca_file);
  return HttpClient(o);
}

// Sends an empty JSON object and keeps only the failure. Any answer, whatever its status, comes
// back as an empty Error.
base::Error Post(const HttpClient& client, const std::string& url,
                 const base::Context& ctx = base::Context::Background()) {
  auto r = client.Do(ctx, JsonPost(url, base::Secret("{}")));
  return r.ok() ? base::Error() : r.error();
}

class HttpClientTest : public CloudTest {};

// A name under .invalid never resolves. Inside a private network namespace no query can reach a
// real server either; when no such namespace can be made, InPrivateNetwork gives no value and the
// test skips with the reason.
TEST_F(HttpClientTest, UnresolvableNameNeverLeftHost) {
  std::string why;
  HttpClient client = Client();
  auto err = InPrivateNetwork<base::Error>(
      [&] { return Post(client, "https://agent-api.invalid/agent/bootstrap"); }, &why);
  if (!err) GTEST_SKIP() << why;
  ASSERT_TRUE(*err);
  EXPECT_TRUE(base::Is(*err, ErrNameResolution)) << err->Message();
  EXPECT_TRUE(IsNetworkError(*err));
  EXPECT_TRUE(RequestNeverLeftHost(*err));
  // The failure message begins with the method and the quoted URL, so it names the endpoint that
  // failed.
  EXPECT_NE(err->Message().find("Post \"https://agent-api.invalid/agent/bootstrap\": "),
            std::string::npos)
      << err->Message();
}

TEST_F(HttpClientTest, CancellationEndsASlowNameLookup) {
  // In a namespace of its own the configured name server sits behind a veth
  // whose far end answers nothing, so the lookup hangs for many seconds.
  struct Run {
    base::Error err;
    Clock::duration took;
  };
  std::string why;
  HttpClient client = Client();
  auto run = InPrivateNetwork<std::optional<Run>>(
      [&]() -> std::optional<Run> {
        // Builds a veth pair with an address in 10/8 and a default route through it, so that a
        // configured name server can only be reached over a link that answers nothing. If any
        // command fails, the run returns nullopt and the test skips.
        if (std::system("ip link add qmv0 type veth peer name qmv1 && ip link set qmv0 up && "
                        "ip link set qmv1 up && ip addr add 10.255.255.1/8 dev qmv0 && "
                        "(ip route add default dev qmv0 2>/dev/null || true)") != 0) {
          return std::nullopt;
        }
        // The 300 ms deadline must end the hanging lookup well under 2 s; cancel runs afterwards
        // to release the context.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
        auto start = Clock::now();
        base::Error err = Post(client, "https://agent-api.invalid/agent/bootstrap", ctx);
        Run r{err, Clock::now() - start};
        cancel();
        return r;
      },
      &why);
  if (!run || !*run) GTEST_SKIP() << "no private network with a veth: " << why;
  const Run& r = **run;
  // A lookup that fails outright never waited on the veth, so there is nothing here to judge about
  // the deadline.
  if (base::Is(r.err, ErrNameResolution)) {
    GTEST_SKIP() << "the name server is not behind the veth here: " << r.err.Message();
  }
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.Message();
  // A deadline that strikes during the lookup is still not reported as never having left the host.
  EXPECT_FALSE(RequestNeverLeftHost(r.err));
  EXPECT_LT(r.took, seconds(2));
}

TEST_F(HttpClientTest, RefusedConnectionNeverLeftHost) {
  ClosedPort closed;
  base::Error err = Post(Client(), "https://127.0.0.1:" + std::to_string(closed.port()) + "/x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrConnectFailed)) << err.Message();
  EXPECT_TRUE(RequestNeverLeftHost(err));
}

TEST_F(HttpClientTest, UntrustedCertificateNeverLeftHost) {
  // The client does not trust this CA, so the handshake fails before any request is read and the
  // fake records none.
  testing::TestCA other("Other Test CA");
  testing::FakeCloud stranger(other);
  base::Error err = Post(Client(), stranger.base_url() + "/agent/bootstrap");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrCertificateVerification)) << err.Message();
  EXPECT_TRUE(RequestNeverLeftHost(err));
  EXPECT_TRUE(stranger.Requests().empty());

  // A client without the extra root refuses the test CA's certificate too:
  // the system roots alone do not know it.
  err = Post(WithRoots(""), cloud_->base_url() + "/agent/bootstrap");
  EXPECT_TRUE(base::Is(err, ErrCertificateVerification)) << err.Message();
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOutAndMayHaveLeft) {
  cloud_->Route("/agent/bootstrap", FakeAnswer::Hang());
  auto start = Clock::now();
  // Long enough for the handshake to finish on a loaded machine, so that
  // the request certainly left before the time-out.
  base::Error err = Post(Client(milliseconds(1500)), cloud_->base_url() + "/agent/bootstrap");
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrTransportTimeout)) << err.Message();
  EXPECT_FALSE(RequestNeverLeftHost(err));
  // The time-out sets the lower bound of 1500 ms; staying under 6 s shows the wait was ended by
  // it.
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, seconds(6));
  // Exactly one request arrived, so the client did not retry after the time-out.
  EXPECT_EQ(cloud_->RequestsTo("/agent/bootstrap").size(), 1u);
}

TEST_F(HttpClientTest, StoppingTheFakeCloudReleasesAHang) {
  cloud_->Route("/agent/uninstall", FakeAnswer::Hang());
  // Starts as an error so that ASSERT_OK below fails if the thread never assigned a result.
  base::Result<HttpResponse> r = base::Error::New("not run");
  std::thread client([&] {
    r = Client(seconds(30))
            .Do(base::Context::Background(),
                JsonPost(cloud_->base_url() + "/agent/uninstall", base::Secret("{}")));
  });
  // Stop is called only after the hanging request has arrived, so it is the hang itself that Stop
  // must release.
  ASSERT_TRUE(cloud_->WaitForRequests("/agent/uninstall", 1, seconds(5)));
  auto start = Clock::now();
  cloud_->Stop();
  client.join();
  EXPECT_LT(Clock::now() - start, seconds(5));
  ASSERT_OK(r);
  // Stopping answers the held request with 503 instead of leaving the client to wait out its 30 s
  // time-out.
  EXPECT_EQ(r->status, 503);
}

TEST_F(HttpClientTest, DroppedConnectionMayHaveLeft) {
  cloud_->Route("/agent/bootstrap", FakeAnswer::Drop());
  base::Error err = Post(Client(), cloud_->base_url() + "/agent/bootstrap");
  ASSERT_TRUE(err);
  // A connection dropped after sending is a network error that may have reached the server, and
  // the server did record the request once.
  EXPECT_TRUE(IsNetworkError(err));
  EXPECT_FALSE(RequestNeverLeftHost(err)) << err.Message();
  EXPECT_EQ(cloud_->RequestsTo("/agent/bootstrap").size(), 1u);
}

TEST_F(HttpClientTest, CancellationEndsAHangingExchangeAtOnce) {
  cloud_->Route("/agent/pairing/token", FakeAnswer::Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The canceller waits until the request has arrived before cancelling, so the cancellation hits
  // an exchange already in progress.
  std::thread canceller([&, cancel = cancel] {
    cloud_->WaitForRequests("/agent/pairing/token", 1, seconds(5));
    cancel();
  });
  auto start = Clock::now();
  base::Error err = Post(Client(), cloud_->base_url() + "/agent/pairing/token", ctx);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_FALSE(RequestNeverLeftHost(err));
  // Finishing under 3 s shows that the cancel ended the wait, not some time-out.
  EXPECT_LT(took, seconds(3));
}

TEST_F(HttpClientTest, DeadlineCountsAsTimeout) {
  cloud_->Route("/agent/pairing/token", FakeAnswer::Hang());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  base::Error err = Post(Client(), cloud_->base_url() + "/agent/pairing/token", ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  // A deadline error also matches the transport time-out, so a caller checking either one sees it.
  EXPECT_TRUE(base::Is(err, ErrTransportTimeout));
  EXPECT_FALSE(RequestNeverLeftHost(err));
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so nothing is sent and the fake records no request.
  cancel();
  base::Error err = Post(Client(), cloud_->base_url() + "/agent/bootstrap", ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(RequestNeverLeftHost(err));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(HttpClientTest, SendsJsonPostAndReturnsRedirectAsFinalAnswer) {
  // The 302 comes back as the final answer and /new is never asked for, which is why only one
  // request is recorded.
  cloud_->Route("/old", FakeAnswer::Redirect(302, cloud_->base_url() + "/new"));
  cloud_->Route("/new", FakeAnswer::Json(200, "{}"));
  auto r = Client().Do(base::Context::Background(),
                       JsonPost(cloud_->base_url() + "/old", base::Secret("{}")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 302);
  auto seen = cloud_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // An empty Header value means the header is absent, so no Expect header was sent.
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Expect"), "");
  EXPECT_EQ(seen[0].body, "{}");
}

// The final answer's Retry-After comes back with it, whether its body is
// read or only its status.
TEST_F(HttpClientTest, RetryAfterHeaderIsKept) {
  FakeAnswer paced = FakeAnswer::Json(429, R"({"error":"rate_limited"})");
  paced.headers = {{"retry-after", " 120 "}};
  cloud_->Route("/paced", paced);
  cloud_->Route("/plain", FakeAnswer::Json(503, "{}"));
  // With limit 0 only the status and headers are read. Retry-After must still come through, with
  // the spaces around " 120 " trimmed.
  for (size_t limit : {kMaxAnswerBytes, size_t{0}}) {
    HttpRequest req = JsonPost(cloud_->base_url() + "/paced", base::Secret("{}"));
    req.max_answer_bytes = limit;
    auto r = Client().Do(base::Context::Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->retry_after, "120") << limit;
  }
  auto r = Client().Do(base::Context::Background(),
                       JsonPost(cloud_->base_url() + "/plain", base::Secret("{}")));
  ASSERT_OK(r);
  // With no Retry-After header the field is nullopt, not an empty string.
  EXPECT_EQ(r->retry_after, std::nullopt);
}

TEST_F(HttpClientTest, AnswerIsReadUpToTheLimit) {
  // A body of exactly kMaxAnswerBytes arrives whole and is not marked truncated. Three bytes more
  // are cut at the limit, with truncated set and the status still 200.
  const std::string exact(kMaxAnswerBytes, 'a');
  cloud_->Route("/exact", FakeAnswer::Json(200, exact));
  cloud_->Route("/over", FakeAnswer::Json(200, exact + "bcd"));
  auto r = Client().Do(base::Context::Background(),
                       JsonPost(cloud_->base_url() + "/exact", base::Secret("{}")));
  ASSERT_OK(r);
  EXPECT_EQ(std::string_view(r->body), exact);
  EXPECT_FALSE(r->truncated);

  r = Client().Do(base::Context::Background(),
                  JsonPost(cloud_->base_url() + "/over", base::Secret("{}")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string_view(r->body), exact);
  EXPECT_TRUE(r->truncated);
}

TEST_F(HttpClientTest, SystemRootsAreReadFromTheHashedDirectory) {
  // OpenSSL's hashed certificate directory, which holds the system roots,
  // moved (SSL_CERT_DIR) to one holding only the test CA.
  cloud_->Route("/ok", FakeAnswer::Json(200, "{}"));
  testing::TempDir dir;
  // openssl rehash creates the hash-named links that a directory lookup needs; without them the
  // copied PEM would not be found.
  std::filesystem::copy_file(ca_->ca_file(), dir / "test-ca.pem");
  auto rehash = testing::RunProcess({"/usr/bin/openssl", "rehash", dir.path().string()});
  ASSERT_EQ(rehash.status, 0) << rehash.err;
  // SSL_CERT_DIR is set only around this one post. With no extra roots file, success shows the
  // test CA was found through the directory.
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  base::Error err = Post(WithRoots(""), cloud_->base_url() + "/ok");
  unsetenv("SSL_CERT_DIR");
  EXPECT_OK(err);
}

TEST_F(HttpClientTest, PlatformRootsServeTheDefaultClient) {
  cloud_->Route("/ok", FakeAnswer::Json(200, "{}"));
  {
    Platform p;
    p.extra_ca_file = ca_->ca_file();
    ScopedPlatform platform(p);
    base::Error err = Post(DefaultClient(), cloud_->base_url() + "/ok");
    EXPECT_OK(err);
  }
  base::Error err = Post(DefaultClient(), cloud_->base_url() + "/ok");
  EXPECT_TRUE(base::Is(err, ErrCertificateVerification)) << err.Message();
}

TEST_F(HttpClientTest, UnreadableRootsFileSendsNothing) {
  const std::string url = cloud_->base_url() + "/agent/token/refresh";
  // A roots file that cannot be read fails before any connection is made, as a request-not-sent
  // error.
  base::Error err = Post(WithRoots("/nonexistent/ca.pem"), url);
  EXPECT_TRUE(base::Is(err, ErrRequestNotSent)) << err.Message();
  EXPECT_TRUE(RequestNeverLeftHost(err));
  // The client serves every endpoint: its failure names the one it failed.
  EXPECT_TRUE(err.Message().starts_with("Post \"" + url +
                                        "\": carregar certificados confiaveis de "
                                        "\"/nonexistent/ca.pem\": "))
      << err.Message();
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(HttpClientTest, HostNamesAreLookedUpAndNamedToTheServer) {
  // The fake cloud listens on 127.0.0.1 only and its certificate names
  // "localhost"; where "localhost" is ::1 too, that address is refused and
  // passed over.
  cloud_->Route("/ok", FakeAnswer::Json(200, R"({"ok":true})"));
  // localhost is resolved by name, and the Host header carries the name and port as written in the
  // URL.
  auto r = Client().Do(
      base::Context::Background(),
      JsonPost("https://localhost:" + std::to_string(cloud_->port()) + "/ok", base::Secret("{}")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(cloud_->Requests()[0].Header("Host"), "localhost:" + std::to_string(cloud_->port()));
}

TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
  // A certificate the client's roots vouch for, but for another host.
  testing::ServerCert cert = ca_->Issue({"elsewhere.example.test"});
  httplib::SSLServer server(cert.cert_file.c_str(), cert.key_file.c_str());
  int requests = 0;
  server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 200;
  });
  std::thread serving;
  int port = testing::ServeOnLoopback(server, serving, "elsewhere");
  // Both an address and a name fail the name check before any request reaches the handler, which
  // is why requests stays 0.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    base::Error err = Post(Client(), "https://" + host + ":" + std::to_string(port) + "/x");
    EXPECT_TRUE(base::Is(err, ErrCertificateVerification)) << host << ": " << err.Message();
    EXPECT_TRUE(RequestNeverLeftHost(err)) << host;
  }
  // stop ends the serving thread's listen loop so that join can return.
  server.stop();
  serving.join();
  EXPECT_EQ(requests, 0);
}

TEST_F(HttpClientTest, AnswerHeadersComeBack) {
  FakeAnswer busy = FakeAnswer::Json(429, R"({"error":"rate_limited"})");
  busy.headers = {{"Retry-After", "120"}};
  cloud_->Route("/busy", busy);
  auto r = Client().Do(base::Context::Background(),
                       JsonPost(cloud_->base_url() + "/busy", base::Secret("{}")));
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 429);
  // Header lookups ignore case, and an absent header reads as an empty string.
  EXPECT_EQ(r->Header("retry-after"), "120");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("X-Absent"), "");
}

// Counts a directory's entries, "." and ".." included. Only equality between two counts is
// checked, so those two entries cancel out.
size_t Entries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST_F(HttpClientTest, NothingOfAnExchangeOutlivesIt) {
  cloud_->Route("/ok", FakeAnswer::Json(200, "{}"));
  ClosedPort closed;
  std::string byName = "https://localhost:" + std::to_string(cloud_->port());
  // The fake cloud starts its workers in its own time: the counts are taken
  // once an exchange has been served and they have held still a while.
  EXPECT_OK(Post(Client(), byName + "/ok"));
  size_t fds = 0, threads = 0;
  // Samples every 50 ms until five readings in a row equal the one before. The result is the
  // baseline after the fake cloud's workers have settled.
  for (int still = 0; still < 5; std::this_thread::sleep_for(milliseconds(50))) {
    size_t f = Entries("/proc/self/fd"), t = Entries("/proc/self/task");
    still = f == fds && t == threads ? still + 1 : 0;
    fds = f;
    threads = t;
  }
  EXPECT_OK(Post(Client(), byName + "/ok"));
  // A refused connection and an untrusted certificate must both fail, and each must leave the
  // counts back at the baseline.
  EXPECT_TRUE(Post(Client(), "https://127.0.0.1:" + std::to_string(closed.port()) + "/x"));
  EXPECT_TRUE(Post(WithRoots(""), byName + "/ok"));
  // The name lookups' threads end by themselves just after the exchanges,
  // and the server closes its side of each connection in its own time.
  auto until = Clock::now() + seconds(5);
  // Polls for up to 5 s until descriptors and threads are back at the baseline, then checks them
  // exactly.
  while ((Entries("/proc/self/fd") != fds || Entries("/proc/self/task") != threads) &&
         Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  // A file: URL is refused before any connection is made, as request-not-sent.
  base::Error err = Post(Client(), "file:///etc/hostname");
  EXPECT_TRUE(base::Is(err, ErrRequestNotSent)) << err.Message();
}

}  // namespace
}  // namespace quillmere::cloud
