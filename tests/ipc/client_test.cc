// The client calls against the real server, and against a scripted peer
// for answers the real server never gives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/context.h"
#include "fake_daemon.h"
#include "ipc/client_linux.h"
#include "ipc/platform.h"
#include "print_error.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::ipc {
namespace {

using base::Error;
using testing::FakeDaemon;
using testing::RecordingHandler;
using testing::TempDir;

// Returns the code of the coded error that FindCoded locates in err's chain.
std::string codeOf(const Error& err) { return base::FindCoded(err).Code(); }

// Drops every get_status entry, so expected call lists do not depend on how many status calls the
// client makes.
std::vector<std::string> without_status(std::vector<std::string> calls) {
  std::erase(calls, "get_status");
  return calls;
}

// Members are built in declaration order: the temp dir, the socket path inside it, the handler,
// the daemon serving that handler at path, then the platform that points the client at path. They
// are destroyed in reverse, so the daemon goes before the handler and the dir.
class ClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "agent.sock";
  RecordingHandler handler;
  FakeDaemon daemon{handler, path};
  ScopedPlatform platform{Platform{path}};
};

TEST_F(ClientTest, CallsReachTheHandlerAndReturnItsAnswers) {
  StatusPayload s;
  s.state = "linked";
  s.endpoint_id = "ep-9";
  s.network_subnets = {"192.168.0.0/24"};
  handler.SetStatus(s);
  handler.on_start_pairing = [](const base::Context&, const StartPairingParams&,
                                const EmitFunc& emit) {
    emit({"code", "WXYZ", "https://example.test/activate", ""});
    emit({"approved", "", "", ""});
    emit({"bootstrapped", "", "", ""});
    return Error{};
  };
  handler.on_unlink = [](const base::Context&) { return CodedError("not_linked"); };
  daemon.Start();

  auto st = GetStatus(base::Context::Background());
  ASSERT_OK(st) << st.error();
  EXPECT_EQ(*st, s);

  std::vector<std::string> kinds;
  // The handler records true and 1 as "start_pairing 1 1". Events reach the callback in the order
  // they were emitted, and the result carries the endpoint_id of the status set above.
  auto paired = StartPairingWithParams(base::Context::Background(), true, 1,
                                       [&](const EventPayload& e) { kinds.push_back(e.kind); });
  ASSERT_OK(paired) << paired.error();
  EXPECT_EQ(paired->endpoint_id, "ep-9");
  EXPECT_EQ(kinds, (std::vector<std::string>{"code", "approved", "bootstrapped"}));

  // The coded handler error crosses the socket with its code and message both "not_linked".
  Error err = Unlink(base::Context::Background());
  EXPECT_EQ(codeOf(err), "not_linked");
  EXPECT_EQ(err.Message(), "not_linked");
  EXPECT_OK(SetDiagnosticsConsent(base::Context::Background(), false, "app_settings"));
  EXPECT_OK(CancelPairing(base::Context::Background()));
  // A null event callback is accepted.
  auto relinked = Relink(base::Context::Background(), nullptr);
  EXPECT_OK(relinked);
  EXPECT_EQ(without_status(handler.Calls()),
            (std::vector<std::string>{"start_pairing 1 1", "unlink",
                                      "set_diagnostics_consent false app_settings",
                                      "cancel_pairing", "relink"}));
}

// A value of MaxMessageBytes characters alone pushes the framed request over the limit, so it is
// rejected before sending and the handler records nothing.
TEST_F(ClientTest, OversizedRequestIsNeverSent) {
  daemon.Start();
  Error err =
      SetDiagnosticsConsent(base::Context::Background(), true, std::string(MaxMessageBytes, 's'));
  EXPECT_EQ(err.Message(), "ipc: request exceeds MaxMessageBytes");
  EXPECT_TRUE(handler.Calls().empty());
}

TEST_F(ClientTest, AlreadyCancelledContextDoesNotConnect) {
  daemon.Start();
  // The context is already cancelled before the call, so GetStatus must fail with ErrCanceled
  // without reaching the daemon.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto st = GetStatus(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_TRUE(handler.Calls().empty());
}

// The handler emits one event, then blocks until its own context ends. The client's 300 ms
// deadline must end the call with ErrDeadlineExceeded after counting that one event.
TEST_F(ClientTest, DeadlineWhileWaitingForEventsReturnsTheContextError) {
  base::Signal handler_done;
  handler.on_relink = [&](const base::Context& ctx, const EmitFunc& emit) {
    emit({"code", "WXYZ", "https://example.test/activate", ""});
    Error err = ctx.Wait();
    handler_done.Fire();
    return err;
  };
  daemon.Start();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  int events = 0;
  auto got = Relink(ctx, [&](const EventPayload&) { ++events; });
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error();
  EXPECT_EQ(events, 1);
  // This wait ends when handler_done fires or after 10 seconds. Fired then shows that the
  // handler's context ended after the client gave up.
  auto [wait, stop] = base::WithTimeout(handler_done.context(), std::chrono::seconds(10));
  wait.Wait();
  stop();
  EXPECT_TRUE(handler_done.Fired());
}

TEST(ClientDialTest, UnreachableDaemonIsServiceUnavailableAfterAboutThreeSeconds) {
  TempDir dir;
  // Nothing at one path; a file that refuses connections at the other.
  std::ofstream(dir / "refusing.sock") << "";
  Error missing, refused;
  auto start = base::Clock::now();
  // The two dials run in parallel, so the elapsed time covers one retry window rather than two. A
  // plain file at the socket path refuses connections, while the other path has nothing at it.
  std::thread t([&] {
    auto r = dialUnixSocket(base::Context::Background(), dir / "refusing.sock");
    refused = r.ok() ? Error{} : r.error();
  });
  auto r = dialUnixSocket(base::Context::Background(), dir / "missing.sock");
  missing = r.ok() ? Error{} : r.error();
  t.join();
  auto elapsed = base::Clock::now() - start;
  EXPECT_EQ(codeOf(missing), "service_unavailable");
  EXPECT_EQ(codeOf(refused), "service_unavailable");
  EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

// The daemon starts 500 ms after the client's first attempt, and GetStatus must succeed by
// retrying within its dial window.
TEST(ClientDialTest, ConnectsToADaemonThatComesUpLate) {
  TempDir dir;
  ScopedPlatform platform{Platform{dir / "late.sock"}};
  RecordingHandler handler;
  FakeDaemon daemon{handler, dir / "late.sock"};
  std::thread starter([&] {
    base::Context::Background().Sleep(std::chrono::milliseconds(500));
    daemon.Start();
  });
  auto st = GetStatus(base::Context::Background());
  starter.join();
  EXPECT_OK(st) << st.error();
}

// A peer that reads one request line, answers with `lines` as given and
// closes the connection.
class ScriptedPeer {
 public:
  // Binds and listens at path, then a thread accepts one connection. It reads bytes up to the
  // first newline into request_, sends the whole answer, looping over partial sends, and closes.
  // sun_path stays NUL-terminated because addr is zeroed and at most sizeof(sun_path) - 1 bytes
  // are copied.
  ScriptedPeer(const std::string& path, std::string answer) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') got += ch;
      request_ = got;
      std::string_view rest = answer;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a client that has already closed into an error instead of
        // SIGPIPE.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
      ::close(c);
    });
  }
  // On Linux, shutdown on the listening socket makes a blocked accept4 return, so the join cannot
  // hang when no client ever connected.
  ~ScriptedPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(lfd_);
  }
  // Joining first ensures request_ has been written by the thread. The newline is not included.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int lfd_;
  std::string request_;
  std::thread thread_;
};

// Each answer replies to a relink request, and an empty want means success. The Portuguese texts
// are the client's own error messages, matched verbatim.
TEST(ClientResponseTest, RefusesAnswersThatBreakTheRules) {
  const std::string result =
      R"({"schema_version":"1","id":"1","type":"result","status":{"state":"linked",)"
      R"("diagnostics_enabled":false,"pairing_active":false,"revocation_pending":false,)"
      R"("network_subnets":[]}})";
  const std::string approved =
      R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"approved"}})";
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"valid", result + "\n", ""},
      {"valid without final line feed", result, ""},
      {"only events, then closed", approved + "\n" + approved + "\n", "unexpected EOF"},
      {"nothing at all", "", "unexpected EOF"},
      {"another id",
       R"({"schema_version":"1","id":"2","type":"result"})"
       "\n",
       "ipc: id de resposta divergente"},
      {"code event without address, then a valid result",
       R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"code","user_code":"A"}})"
       "\n" +
           result + "\n",
       "ipc: evento code invalido"},
      {"schema 2",
       R"({"schema_version":"2","id":"1","type":"result"})"
       "\n",
       "schema_mismatch"},
      {"not JSON", "hello\n", "ipc: resposta invalida: ipc: JSON object required"},
      {"unknown member",
       R"({"schema_version":"1","id":"1","type":"result","x":1})"
       "\n",
       "ipc: resposta invalida: json: unknown field \"x\""},
      {"too long", std::string(MaxMessageBytes + 1, ' ') + "\n",
       "ipc: ler resposta: ipc: mensagem excede MaxMessageBytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedPlatform platform{Platform{dir / "s.sock"}};
    // Each case gets its own directory, platform and peer, so no socket is reused between cases.
    ScriptedPeer peer(dir / "s.sock", c.answer);
    int events = 0;
    auto got = Relink(base::Context::Background(), [&](const EventPayload&) { ++events; });
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want) << c.name;
    // Every case must first send exactly this request line, with id "1".
    EXPECT_EQ(peer.request(), R"({"schema_version":"1","id":"1","op":"relink"})") << c.name;
    // Both events are delivered before the missing result surfaces as ErrUnexpectedEOF.
    if (c.name == "only events, then closed") {
      EXPECT_EQ(events, 2);
      EXPECT_TRUE(base::Is(got.error(), ErrUnexpectedEOF));
    }
    if (c.name == "schema 2") {
      EXPECT_EQ(codeOf(got.error()), "schema_mismatch");
    }
  }
}

}  // namespace
}  // namespace quillmere::ipc
