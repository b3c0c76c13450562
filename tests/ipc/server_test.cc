// The control-channel server over a real Unix socket, with a recording
// handler in this process and real client connections.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "fake_daemon.h"
#include "ipc/client_linux.h"
#include "ipc/platform.h"
#include "ipc/protocol.h"
#include "print_error.h"
#include "raw_client.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::ipc {
namespace {

using base::Error;
using testing::FakeDaemon;
using testing::RawClient;
using testing::RecordingHandler;
using testing::TempDir;

// The status the server writes for the payload the fixture sets (state "linked", endpoint "ep-1"),
// with every other field at its default; result() embeds it, so each expected result line depends
// on the fixture's status.
const char* const kStatusJson =
    R"({"state":"linked","endpoint_id":"ep-1","diagnostics_enabled":false,)"
    R"("pairing_active":false,"revocation_pending":false,"network_subnets":[]})";

// Builds the exact result line expected on the wire. An empty id leaves out the "id" key entirely,
// which is how requests without an id are answered. For example, result("5") gives
// {"schema_version":"1","id":"5","type":"result","status":{...}}.
std::string result(std::string_view id) {
  std::string out = R"({"schema_version":"1",)";
  if (!id.empty()) out += R"("id":")" + std::string(id) + R"(",)";
  return out + R"("type":"result","status":)" + kStatusJson + "}";
}

// Builds the exact error line, with the same id rule as result(). Lines are compared as whole
// strings, so key order and an absent key both matter: error("", "bad_request") has no "id" key at
// all.
std::string error(std::string_view id, std::string_view code) {
  std::string out = R"({"schema_version":"1",)";
  if (!id.empty()) out += R"("id":")" + std::string(id) + R"(",)";
  return out + R"("type":"error","error":{"code":")" + std::string(code) + R"("}})";
}

// Takes its argument by value and removes every element equal to drop. Assertions can then ignore
// calls, such as the many get_status calls, whose count depends on how many cases use them.
std::vector<std::string> without(std::vector<std::string> calls, const std::string& drop) {
  std::erase(calls, drop);
  return calls;
}

// Members are built in declaration order: dir, then path under it, then handler, then the daemon
// that uses both, then the platform. Destruction runs in reverse, so the daemon ends before the
// handler and the directory.
class ServerTest : public ::testing::Test {
 protected:
  // Sets the handler's status before any test starts the daemon, so get_status answers match
  // kStatusJson.
  ServerTest() {
    StatusPayload s;
    s.state = "linked";
    s.endpoint_id = "ep-1";
    handler.SetStatus(s);
  }
  TempDir dir;
  // Two directories that do not exist yet: the server creates them.
  std::string path = dir / "run/quillmere/agent.sock";
  // Records the handler calls, each line written and each line that could not be delivered; the
  // tests read these logs back.
  RecordingHandler handler;
  // Serves the handler on path once Start is called; Stop cancels it and returns its error.
  FakeDaemon daemon{handler, path};
  // Installs a Platform built from path for the fixture's lifetime. StartPairingWithParams takes
  // no path, yet it reaches this server.
  ScopedPlatform platform{Platform{path}};
};

// All cases share one connection and each reads exactly one reply. A case that closed the
// connection or left an extra line would make every later case fail.
TEST_F(ServerTest, ProtocolEdgeCasesOnOneConnection) {
  daemon.Start();
  RawClient c(path);
  ASSERT_TRUE(c.connected());
  // Each line is sent with "\n" appended. These cases show that a missing schema_version is
  // accepted, an unknown top-level key or a second JSON value on the line gives an error without
  // the id, and empty params are accepted where non-empty ones are not. namespace_refresh_attempt
  // accepts 1 but not 2 or -1, and a trailing "\r" is tolerated.
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"op":"get_status"})", result("")},
      {R"({"schema_version":"2","id":"7","op":"get_status"})", error("7", "schema_mismatch")},
      {R"({"schema_version":"1","id":"3","op":"fly"})", error("3", "unknown_op")},
      {R"({"id":"4","op":"get_status","extra":1})", error("", "bad_request")},
      {"", error("", "bad_request")},
      {" \t ", error("", "bad_request")},
      {"get_status", error("", "bad_request")},
      {R"({"id":"6"})", error("", "bad_request")},
      {R"({"id":"6","op":7})", error("", "bad_request")},
      {R"({"id":"6","op":"get_status"} {})", error("", "bad_request")},
      {R"({"id":"5","op":"get_status","params":{}})", result("5")},
      {R"({"id":"8","op":"get_status","params":{"a":1}})", error("8", "bad_request")},
      {R"({"id":"9","op":"unlink","params":null})", error("9", "bad_request")},
      {R"({"id":"10","op":"set_diagnostics_consent"})", error("10", "bad_request")},
      {R"({"id":"11","op":"set_diagnostics_consent","params":{"source":"cli"}})",
       error("11", "bad_request")},
      {R"({"id":"12","op":"set_diagnostics_consent","params":{"enabled":true,"source":"cli"}})",
       result("12")},
      {R"({"id":"13","op":"start_pairing","params":{"namespace_refresh_attempt":2}})",
       error("13", "bad_request")},
      {R"({"id":"14","op":"start_pairing","params":{"namespace_refresh_attempt":-1}})",
       error("14", "bad_request")},
      {R"({"id":"15","op":"start_pairing","params":{"host_key_preflight_complete":true,"namespace_refresh_attempt":1}})",
       result("15")},
      {R"({"id":"16","op":"start_pairing"})", result("16")},
      {R"({"id":"17","op":"relink","params":{"x":1}})", error("17", "bad_request")},
      {R"({"id":"18","op":"unlink"})", result("18")},
      {R"({"id":"19","op":"cancel_pairing","params":{}})", result("19")},
      {"{\"id\":\"20\",\"op\":\"get_status\"}\r", result("20")},
  };
  // Streaming the sent line into the assertion names the failing case.
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.Send(tc.line + "\n"));
    EXPECT_EQ(c.ReadLine(), tc.want) << tc.line;
  }
  // Only requests that pass validation reach the handler. "start_pairing 1 1" is the call made for
  // preflight true with attempt 1, and "start_pairing 0 0" is the call made with no params.
  // get_status calls are dropped because several cases make them.
  EXPECT_EQ(without(handler.Calls(), "get_status"),
            (std::vector<std::string>{"set_diagnostics_consent true cli", "start_pairing 1 1",
                                      "start_pairing 0 0", "unlink", "cancel_pairing"}));
}

TEST_F(ServerTest, HandlerErrorsAndEventsCarryTheRequestId) {
  // The coded error sits inside a formatted message, yet its code must still reach the client.
  handler.on_unlink = [](const base::Context&) {
    return base::Errorf("linkmgr: revogar: {}", Error::Coded("revocation_pending", "linkmgr"));
  };
  // An error with no code goes out as "internal_error".
  handler.on_cancel_pairing = [](const base::Context&) { return Error::New("unexpected"); };
  // The three events must reach the client, tagged with the request id, before the final error.
  handler.on_relink = [](const base::Context&, const EmitFunc& emit) {
    // The fields are, in order, kind, user_code, verification_uri and error_code, as the expected
    // lines show. Empty fields are left out of the event JSON.
    emit({"code", "WXYZ-1234", "https://example.test/activate", ""});
    emit({"approved", "", "", ""});
    emit({"error", "", "", "denied"});
    return CodedError("denied");
  };
  daemon.Start();
  RawClient c(path);
  c.Send("{\"id\":\"u\",\"op\":\"unlink\"}\n");
  EXPECT_EQ(c.ReadLine(), error("u", "revocation_pending"));
  c.Send("{\"id\":\"c\",\"op\":\"cancel_pairing\"}\n");
  EXPECT_EQ(c.ReadLine(), error("c", "internal_error"));
  c.Send("{\"id\":\"r\",\"op\":\"relink\"}\n");
  EXPECT_EQ(c.ReadLine(),
            R"({"schema_version":"1","id":"r","type":"event","event":{"kind":"code",)"
            R"("user_code":"WXYZ-1234","verification_uri":"https://example.test/activate"}})");
  EXPECT_EQ(c.ReadLine(),
            R"({"schema_version":"1","id":"r","type":"event","event":{"kind":"approved"}})");
  EXPECT_EQ(c.ReadLine(),
            R"({"schema_version":"1","id":"r","type":"event","event":{"kind":"error",)"
            R"("error_code":"denied"}})");
  EXPECT_EQ(c.ReadLine(), error("r", "denied"));
  // Stop comes before Written() so that every observer call for the connection has finished.
  daemon.Stop();
  // Every line was reported to the observer once written, in order.
  auto written = handler.Written();
  // There are six lines: two errors, three events and the final error. Index 2 is the first event
  // and index 5 the relink's answer.
  ASSERT_EQ(written.size(), 6u);
  EXPECT_EQ(written[2].event->kind, "code");
  EXPECT_EQ(written[5].error->code, "denied");
  EXPECT_EQ(written[5].id, "r");
}

// The emit function is copied out of the handler so that it can be called after the final answer.
TEST_F(ServerTest, EventsAfterTheFinalAnswerAreDropped) {
  EmitFunc kept;
  handler.on_relink = [&](const base::Context&, const EmitFunc& emit) {
    kept = emit;
    return Error{};
  };
  daemon.Start();
  RawClient c(path);
  c.Send("{\"id\":\"r\",\"op\":\"relink\"}\n");
  EXPECT_EQ(c.ReadLine(), result("r"));
  ASSERT_TRUE(kept);
  kept({"approved", "", "", ""});  // a late event must not precede the next answer
  c.Send("{\"id\":\"s\",\"op\":\"get_status\"}\n");
  EXPECT_EQ(c.ReadLine(), result("s"));
  daemon.Stop();
  kept({"bootstrapped", "", "", ""});  // nor touch a connection that has ended
  // Only the two results are written; neither late event is.
  EXPECT_EQ(handler.Written().size(), 2u);
}

// Both requests go out in one send, so the server must split lines in its buffer and answer them
// in order.
TEST_F(ServerTest, TwoRequestsOnOneConnectionAnsweredInOrder) {
  daemon.Start();
  RawClient c(path);
  c.Send("{\"id\":\"a\",\"op\":\"get_status\"}\n{\"id\":\"b\",\"op\":\"get_status\"}\n");
  EXPECT_EQ(c.ReadLine(), result("a"));
  EXPECT_EQ(c.ReadLine(), result("b"));
}

// A line of exactly MaxMessageBytes, newline excluded, is served. One byte more closes the
// connection with no reply.
TEST_F(ServerTest, RequestAtTheLimitIsReadOneByteMoreEndsTheConnection) {
  daemon.Start();
  RawClient c(path);
  const std::string head = R"({"op":"get_status","id":")", tail = R"("})";
  // The filler length makes head + filler + tail come to exactly MaxMessageBytes.
  std::string at_limit =
      head + std::string(MaxMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), MaxMessageBytes);
  c.Send(at_limit + "\n");
  // Read and answered; the answer echoing that id cannot fit, nor can its
  // fallback, so the fallback goes out without the id.
  EXPECT_EQ(c.ReadLine(), error("", "internal_error"));
  // One more filler byte: the server ends the connection, and ReadLine reports that as nullopt.
  std::string over =
      head + std::string(MaxMessageBytes - head.size() - tail.size() + 1, 'x') + tail;
  c.Send(over + "\n");
  EXPECT_EQ(c.ReadLine(), std::nullopt);
}

// 5000 subnets push the status answer past the size limit. The short id "big" still fits, so the
// substitute error keeps it.
TEST_F(ServerTest, OversizedResponseBecomesInternalErrorWithTheSameId) {
  StatusPayload big;
  big.state = "linked";
  for (int i = 0; i < 5000; ++i) big.network_subnets.push_back("10.0.0.0/24");
  handler.SetStatus(big);
  daemon.Start();
  RawClient c(path);
  c.Send("{\"id\":\"big\",\"op\":\"get_status\"}\n");
  EXPECT_EQ(c.ReadLine(), error("big", "internal_error"));
  daemon.Stop();  // every connection has ended, its observer calls made
  auto written = handler.Written();
  // Only the substituted error is written; the oversized result never is.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].error->code, "internal_error");
  EXPECT_FALSE(written[0].status);
}

TEST_F(ServerTest, SocketReplacesStaleFileWithOwnerOnlyModes) {
  // A regular file is left where the socket goes.
  std::filesystem::create_directories(dir / "run/quillmere");
  std::ofstream(path) << "left over";
  daemon.Start();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawClient c(path);
  c.Send("{\"op\":\"get_status\"}\n");
  EXPECT_EQ(c.ReadLine(), result(""));
  // Replacing the stale file adds no log line: this is the only one.
  EXPECT_EQ(daemon.Logged(),
            (std::vector<std::string>{"I Socket local do Quillmere disponível para a CLI"}));
}

// Must run as root, since the child's setuid to 65534 fails otherwise and it exits 10.
TEST_F(ServerTest, NonRootPeerIsClosedWithoutALine) {
  daemon.Start();
  struct stat st;
  // The server creates both directories with mode 0700.
  for (auto p : {dir / "run", dir / "run/quillmere"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Loosen the file modes so that the peer check alone has to refuse.
  for (auto p : {dir.path().string(), dir / "run", dir / "run/quillmere"}) ::chmod(p.c_str(), 0755);
  ::chmod(path.c_str(), 0666);

  // The address is built before fork, so the child only makes system calls. Value-initialisation
  // plus copying at most size-1 bytes keeps sun_path NUL-terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const char req[] = "{\"op\":\"get_status\"}\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and _exit.
    ::alarm(10);
    // Supplementary groups and the gid are dropped before the uid, because after setuid the
    // process can no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    // The server may have closed already: no SIGPIPE for that.
    (void)!::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    char b;
    // Both EOF (0) and an error (-1) pass; only a received byte fails the test.
    ssize_t n = ::read(fd, &b, 1);
    _exit(n > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 12: got a byte";
  // Dropping "" leaves every recorded call, so the list must be empty: the refused peer reached no
  // handler.
  EXPECT_EQ(without(handler.Calls(), ""), std::vector<std::string>{});

  // Root, on the same loosened socket, is served.
  RawClient c(path);
  // req already ends with its newline.
  c.Send(req);
  EXPECT_EQ(c.ReadLine(), result(""));
}

// The client cancels its own context from inside the event callback. The server must then cancel
// the handler's context when the connection goes.
TEST_F(ServerTest, ClientLeavingDuringStartPairingCancelsTheHandler) {
  base::Signal handler_saw_cancel;
  handler.on_start_pairing = [&](const base::Context& ctx, const StartPairingParams&,
                                 const EmitFunc& emit) {
    emit({"code", "ABCD", "https://example.test/a", ""});
    // Blocks until the request's context ends, which happens only because the client left.
    ctx.Wait();
    handler_saw_cancel.Fire();
    return CodedError("cancelled");
  };
  daemon.Start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<EventPayload> seen;
  // The callback cancels on the first event, so the call returns ErrCanceled after seeing only the
  // code event.
  auto got = StartPairingWithParams(ctx, true, 0, [&, c = cancel](const EventPayload& e) {
    seen.push_back(e);
    c();  // the administrator gives up while the code is shown
  });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_code, "ABCD");
  // Waits at most 10 s for the handler to see the cancellation.
  auto [wait, stop] = base::WithTimeout(handler_saw_cancel.context(), std::chrono::seconds(10));
  wait.Wait();
  EXPECT_TRUE(handler_saw_cancel.Fired());
  stop();
  // The final answer had nobody to go to; the failure observer heard of it.
  EXPECT_TRUE(base::Is(daemon.Stop(), base::ErrCanceled));
  // Failed() holds lines that could not be delivered: here the handler's "cancelled" answer.
  auto failed = handler.Failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first.error->code, "cancelled");
}

// Handlers that block until `release` fires or their request's context ends,
// counting how many entered and how many ended by their context.
struct Holds {
  // Firing it ends every Hold at once, whatever the state of the request contexts.
  base::Signal release;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;    // under mu
  int cancelled = 0;  // under mu

  // Counts its entry, then waits on a context that ends with ctx or with release. It counts a
  // cancellation only if ctx itself ended, so a release alone leaves cancelled unchanged.
  void Hold(const base::Context& ctx) {
    {
      std::lock_guard g(mu);
      ++entered;
      cv.notify_all();
    }
    auto [wait, stop] = base::WithCancel(ctx);
    // Ties release to this wait: firing release calls stop.
    base::Registration reg = release.context().OnDone([stop = stop] { stop(); });
    wait.Wait();
    std::lock_guard g(mu);
    // Done() is a bool, so this adds 0 or 1.
    cancelled += ctx.Done();
    cv.notify_all();
  }
  // Waits (at most 10 s) until `pred`, which runs under mu, holds.
  template <class Pred>
  bool Until(Pred pred) {
    std::unique_lock g(mu);
    // Returns pred's last value, so it is false on a timeout.
    return cv.wait_for(g, std::chrono::seconds(10), pred);
  }
  int Cancelled() {
    std::lock_guard g(mu);
    return cancelled;
  }
};

// start_pairing and relink run beside the reading of their connection: one
// at a time per connection and MaxLongOperations in all. One that finds no
// room is answered "session_active" at once without reaching the handler,
// and the room comes back as soon as the running one has answered.
TEST_F(ServerTest, LongOperationsAreBoundedPerConnectionAndInAll) {
  // Both long operations hold until release, so each one keeps its room.
  Holds holds;
  handler.on_start_pairing = [&](const base::Context& ctx, const StartPairingParams&,
                                 const EmitFunc&) {
    holds.Hold(ctx);
    return Error{};
  };
  handler.on_relink = [&](const base::Context& ctx, const EmitFunc&) {
    holds.Hold(ctx);
    return Error{};
  };
  daemon.Start();
  // Builds a start_pairing request line with the given id.
  auto pairing = [](std::string_view id) {
    return R"({"id":")" + std::string(id) + R"(","op":"start_pairing"})" + "\n";
  };
  // Counts the long operations that reached the handler; refused ones never do.
  auto starts = [&] {
    auto calls = handler.Calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.starts_with("start_pairing") || c == "relink";
    });
  };
  auto waitEntered = [&](int n) { return holds.Until([&] { return holds.entered >= n; }); };

  std::vector<std::unique_ptr<RawClient>> clients;
  clients.push_back(std::make_unique<RawClient>(path));
  RawClient& first = *clients[0];
  first.Send(pairing("p0"));
  // Waiting for the handler to enter ensures the room is taken before the next request arrives.
  ASSERT_TRUE(waitEntered(1));
  // The connection's own operation runs; the process still has room.
  first.Send(pairing("again"));
  // The same connection may not start a second long operation, even with room left in the process.
  EXPECT_EQ(first.ReadLine(), error("again", "session_active"));
  first.Send("{\"id\":\"r\",\"op\":\"relink\"}\n{\"id\":\"s\",\"op\":\"get_status\"}\n");
  EXPECT_EQ(first.ReadLine(), error("r", "session_active"));
  EXPECT_EQ(first.ReadLine(), result("s")) << "short requests are still answered";

  // Fills the remaining rooms from new connections, alternating relink for odd i and start_pairing
  // for even i, each with id "p<i>". Each one waits until its handler has entered.
  for (int i = 1; i < MaxLongOperations; ++i) {
    clients.push_back(std::make_unique<RawClient>(path));
    std::string id = "p" + std::to_string(i);
    clients.back()->Send(i % 2 ? R"({"id":")" + id +
                                     R"(","op":"relink"})"
                                     "\n"
                               : pairing(id));
    ASSERT_TRUE(waitEntered(i + 1));
  }
  // A new connection finds every room taken and is refused without reaching the handler.
  RawClient extra(path);
  extra.Send(pairing("x"));
  EXPECT_EQ(extra.ReadLine(), error("x", "session_active"));
  EXPECT_EQ(starts(), MaxLongOperations);

  // Every held handler returns, and each connection gets its own result.
  holds.release.Fire();
  for (int i = 0; i < MaxLongOperations; ++i) {
    EXPECT_EQ(clients[i]->ReadLine(), result("p" + std::to_string(i)));
  }
  // The rooms have come back: both the first connection and the once-refused one now start, adding
  // two handler entries.
  first.Send(pairing("next"));
  EXPECT_EQ(first.ReadLine(), result("next"));
  extra.Send(pairing("x2"));
  EXPECT_EQ(extra.ReadLine(), result("x2"));
  EXPECT_EQ(starts(), MaxLongOperations + 2);
}

// "wake" is answered at once, its wake beside the status. "wait_wake" runs
// beside the reading like a link, so a client that leaves ends its wait;
// waits are bounded on their own (MaxWakeWaits, then "busy") and never take
// a link's room.
TEST_F(ServerTest, WakeAndWaitsForItsOutcome) {
  // Each wait holds until release or until its request's context ends, then reports "confirmed".
  Holds holds;
  handler.on_wait_wake = [&](const base::Context& ctx, int64_t id) -> base::Result<WakeRecord> {
    holds.Hold(ctx);
    WakeRecord w;
    w.id = id;
    w.outcome = "confirmed";
    return w;
  };
  daemon.Start();
  // Builds a wait_wake request with request id "w<n>" and params.id n.
  auto waitFor = [](int id) {
    return R"({"id":"w)" + std::to_string(id) + R"(","op":"wait_wake","params":{"id":)" +
           std::to_string(id) + "}}\n";
  };

  RawClient c(path);
  // Answered at once with the status and the wake record; the record's values come from the
  // recording handler.
  c.Send(R"({"id":"1","op":"wake","params":{"mac":"aa-bb-cc-dd-ee-ff"}})"
         "\n");
  EXPECT_EQ(c.ReadLine(), R"({"schema_version":"1","id":"1","type":"result","status":)" +
                              std::string(kStatusJson) +
                              R"(,"wake":{"id":1,"time":"2026-01-02T03:04:05Z",)"
                              R"("mac":"aa-bb-cc-dd-ee-ff","sent":[{"interface":"lan0",)"
                              R"("subnet":"10.9.0.0/24","to":"10.9.0.255:9"}],)"
                              R"("window_seconds":120,"outcome":"pending"}})");
  // Both requests go in one send. A wake without params, and a wait for id 0, are both
  // bad_request.
  c.Send(R"({"id":"2","op":"wake"})"
         "\n"
         R"({"id":"3","op":"wait_wake","params":{"id":0}})"
         "\n");
  EXPECT_EQ(c.ReadLine(), error("2", "bad_request"));
  EXPECT_EQ(c.ReadLine(), error("3", "bad_request"));

  std::vector<std::unique_ptr<RawClient>> waiting;
  // Each wait uses its own connection, and the loop confirms it entered before the next is sent.
  for (int i = 1; i <= MaxWakeWaits; ++i) {
    waiting.push_back(std::make_unique<RawClient>(path));
    waiting.back()->Send(waitFor(i));
    ASSERT_TRUE(holds.Until([&] { return holds.entered >= i; }));
  }
  // The next wait is refused with "busy".
  RawClient extra(path);
  extra.Send(waitFor(99));
  EXPECT_EQ(extra.ReadLine(), error("w99", "busy"));
  // No start_pairing hook is set here, so it answers at once. Waits have not used the
  // long-operation room.
  extra.Send(R"({"id":"p","op":"start_pairing"})"
             "\n");
  EXPECT_EQ(extra.ReadLine(), result("p")) << "a link still has its room";

  // Destroying the client closes its socket, so the server cancels that wait's context and
  // cancelled becomes 1.
  waiting[0].reset();  // Ctrl-C: the client goes
  ASSERT_TRUE(holds.Until([&] { return holds.cancelled == 1; }));
  holds.release.Fire();
  // Each remaining wait answers with its own id inside "wake".
  for (int i = 2; i <= MaxWakeWaits; ++i) {
    auto line = waiting[i - 1]->ReadLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("wake":{"id":)" + std::to_string(i) + ","), std::string::npos) << *line;
  }
  // Only the wait whose client left ended by its context; the released ones did not.
  EXPECT_EQ(holds.Cancelled(), 1);
}

TEST_F(ServerTest, QuiesceFromTheHandlerAnswersThenStopsWithoutError) {
  handler.on_start_pairing = [&](const base::Context&, const StartPairingParams& p,
                                 const EmitFunc&) {
    // Only attempt 0 asks the daemon to quiesce; the coded error is still returned as the answer.
    if (p.namespace_refresh_attempt == 0) daemon.Quiesce();
    return CodedError("host_credential_namespace_refresh");
  };
  daemon.Start();
  RawClient idle(path);  // an idle connection must not hold the server up
  ASSERT_TRUE(idle.connected());
  // A nullptr callback: no events are expected.
  auto got = StartPairingWithParams(base::Context::Background(), true, 0, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::FindCoded(got.error()).Code(), "host_credential_namespace_refresh");
  // Waits for the serve call to return. Quiesce ends it without error, unlike Stop.
  ASSERT_TRUE(daemon.WaitForResults(1));
  EXPECT_OK(daemon.Results()[0]) << daemon.Results()[0];
  // The socket file is removed on the way out.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The idle connection is closed rather than left open.
  EXPECT_EQ(idle.ReadLine(), std::nullopt);
  auto written = handler.Written();
  // The answer went out before the server stopped.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].error->code, "host_credential_namespace_refresh");
}

TEST_F(ServerTest, CancelStopsTheServerAndEndsIdleConnections) {
  daemon.Start();
  RawClient idle(path);
  idle.Send("{\"op\":\"get_status\"}\n");
  EXPECT_EQ(idle.ReadLine(), result(""));
  // Stop cancels the daemon's context; the server returns ErrCanceled.
  Error err = daemon.Stop();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(idle.ReadLine(), std::nullopt);
}

// A root client that keeps sending requests and never reads the answers:
// the server blocks writing to it. Stopping must still end within the
// grace the server gives writes, not when the client goes away.
TEST_F(ServerTest, StopIsNotHeldUpByAClientThatStopsReading) {
  daemon.Start();
  // Non-blocking, so that send reports EAGAIN instead of blocking the test.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Until our sends would block: the server has stopped reading because
  // its own writes to us are blocked.
  const std::string line = "{\"op\":\"get_status\"}\n";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int full_rounds = 0;
  // Stops after 10 consecutive full rounds 50 ms apart, meaning about half a second with no room,
  // or after 20 s.
  while (full_rounds < 10 && std::chrono::steady_clock::now() < give_up) {
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
      ASSERT_EQ(errno, EAGAIN);
      ++full_rounds;  // let the server drain what it can, then try again
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      full_rounds = 0;
    }
  }
  ASSERT_EQ(full_rounds, 10) << "the server kept reading";

  auto start = std::chrono::steady_clock::now();
  std::promise<void> stopped;
  // Stop runs on its own thread so the test can bound its wait.
  std::thread stopper([&] {
    (void)daemon.Stop();
    stopped.set_value();
  });
  // The wait's outcome is ignored; the elapsed time is checked below.
  stopped.get_future().wait_for(std::chrono::seconds(5));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);  // lets a server that waits for this client end too
  // Joining only after the close keeps the test from hanging if Stop waits for this client.
  stopper.join();
  // Stop must finish within 1800 ms while the client's socket is still open.
  EXPECT_LT(took, std::chrono::milliseconds(1800))
      << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ServerSetupTest, CancelWithAQuiesceControlStillClosesTheListener) {
  TempDir dir;
  RecordingHandler handler;
  // Two fresh signals: request, which a quiesce would fire, and listener_closed, which the server
  // fires.
  QuiesceControl q{base::Signal(), base::Signal()};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Error err;
  // The server runs on its own thread so that cancel() can reach it while it serves.
  std::thread server([&, c = ctx] {
    err = listenAndServeUnixSocketControlled(c, handler, nullptr, dir / "a.sock", q);
  });
  // Cancelled before or after it listens: either way it must end.
  cancel();
  server.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
  // The listener is closed and reported even on cancellation. No quiesce was requested.
  EXPECT_TRUE(q.listener_closed->Fired());
  EXPECT_FALSE(q.request->Fired());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.sock"));
}

TEST(ServerSetupTest, UnusableSocketDirectoryIsReported) {
  TempDir dir;
  // A regular file sits where a directory is needed.
  std::ofstream(dir / "file") << "x";
  RecordingHandler handler;
  Error err = listenAndServeUnixSocketControlled(base::Context::Background(), handler, nullptr,
                                                 dir / "file/agent.sock");
  // The error names the failed step in its prefix: creating the socket directory.
  EXPECT_TRUE(err.Message().starts_with("ipc: criar diretório do socket: ")) << err;
  // A 200-character name is longer than sun_path can hold, so opening the socket fails.
  std::string too_long = dir / std::string(200, 's');
  err = listenAndServeUnixSocketControlled(base::Context::Background(), handler, nullptr, too_long);
  EXPECT_TRUE(err.Message().starts_with("ipc: abrir socket local: ")) << err;
}

}  // namespace
}  // namespace quillmere::ipc
