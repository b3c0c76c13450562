#include "ipc/server_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>  // std::once_flag
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/mutex.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "ipc/framing.h"

namespace quillmere::ipc {

using base::Context;
using base::Error;

namespace {

Response errorResponse(std::string id, std::string_view code) {
  Response r;
  r.id = std::move(id);
  r.type = ResponseError;
  r.error = ErrorPayload{std::string(code)};
  return r;
}

Response errorResponse(std::string id, WireCode code) {
  return errorResponse(std::move(id), base::WireCodeName(code));
}

// One served connection: its descriptor, its write lock and the handler.
// Shared with the event callbacks handed to the handler, so that a callback
// kept past its request is harmless: its lines are dropped.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(int fd, Handler& handler, base::CancelFunc cancel)
      : fd_(fd),
        handler_(handler),
        cancel_(std::move(cancel)),
        written_(dynamic_cast<ResponseWriteObserver*>(&handler)),
        failed_(dynamic_cast<ResponseWriteFailureObserver*>(&handler)) {}

  // Whether a request still takes lines; read and written only through
  // flag(), under write_mu_.
  using Open = std::shared_ptr<bool>;

  // Writes one response line. With `open`, nothing is written once the
  // request's final line went out, and a `final` line closes the request.
  Error write(Response r, const Open& open = nullptr, bool final = false) LOCKS_EXCLUDED(write_mu_);
  // Runs one request to its final line; `open` is created when not given.
  void dispatch(const Context& ctx, const Request& req, Open open = nullptr);
  // Whether the request still has its final line to write.
  bool isOpen(const Open& open) LOCKS_EXCLUDED(write_mu_) {
    base::MutexLock lock(write_mu_);
    return flag(open);
  }
  // No line is written after this.
  void close() LOCKS_EXCLUDED(write_mu_) {
    base::MutexLock lock(write_mu_);
    closed_ = true;
  }

 private:
  bool& flag(const Open& open) EXCLUSIVE_LOCKS_REQUIRED(write_mu_) { return *open; }

  int fd_;
  Handler& handler_;
  base::CancelFunc cancel_;
  ResponseWriteObserver* written_;
  ResponseWriteFailureObserver* failed_;
  base::Mutex write_mu_;
  bool closed_ GUARDED_BY(write_mu_) = false;
};

Error Conn::write(Response r, const Open& open, bool final) {
  r.schema_version = SchemaVersion;
  std::string json = EncodeResponse(r);
  if (json.size() > MaxMessageBytes) {
    r = errorResponse(std::move(r.id), WireCode::kInternalError);
    r.schema_version = SchemaVersion;
    json = EncodeResponse(r);
    if (json.size() > MaxMessageBytes) {
      r.id.clear();
      json = EncodeResponse(r);
      if (json.size() > MaxMessageBytes) {
        return Error::New("ipc: fallback de resposta excede limite");
      }
    }
  }
  json += '\n';
  Error err;
  {
    base::MutexLock lock(write_mu_);
    if (closed_ || (open && !flag(open))) return {};
    if (open && final) flag(open) = false;
    err = SendAll(fd_, json);
    if (err && failed_ != nullptr) {
      failed_->IPCResponseWriteFailed(r, err);
    } else if (err.ok() && written_ != nullptr) {
      written_->IPCResponseWritten(r);
    }
  }
  // Cancelling runs the request's cancellation callbacks on this thread;
  // doing it outside the lock keeps one that emits from deadlocking.
  if (err) cancel_();
  return err;
}

void Conn::dispatch(const Context& ctx, const Request& req, Open open) {
  if (!open) open = std::make_shared<bool>(true);
  auto fail = [&](const auto& code) { (void)write(errorResponse(req.id, code), open, true); };
  auto finish = [&](const Error& err) {
    if (err) return fail(CodeOf(err));
    Response r;
    r.id = req.id;
    r.type = ResponseResult;
    r.status = handler_.Status(ctx);
    (void)write(std::move(r), open, true);
  };
  EmitFunc emit = [self = shared_from_this(), id = req.id, open](const EventPayload& ev) {
    Response r;
    r.id = id;
    r.type = ResponseEvent;
    r.event = ev;
    (void)self->write(std::move(r), open);
  };

  // An operation without parameters: absent, empty or an empty object.
  auto bare = [&](auto run) {
    if (requireEmptyParams(req.params)) return fail(WireCode::kBadRequest);
    finish(run());
  };
  auto finishWake = [&](base::Result<WakeRecord> w) {
    if (!w.ok()) return fail(CodeOf(w.error()));
    Response r;
    r.id = req.id;
    r.type = ResponseResult;
    r.status = handler_.Status(ctx);
    r.wake = std::move(*w);
    (void)write(std::move(r), open, true);
  };
  auto bad = [] { return CodedError(WireCode::kBadRequest); };

  std::optional<Op> op = ParseOp(req.op);
  if (!op) return fail(WireCode::kUnknownOp);
  switch (*op) {
    case Op::kGetStatus:
      return bare([] { return Error(); });
    case Op::kUnlink:
      return bare([&] { return handler_.Unlink(ctx); });
    case Op::kCancelPairing:
      return bare([&] { return handler_.CancelPairing(ctx); });
    case Op::kRelink:
      return bare([&] { return handler_.Relink(ctx, emit); });
    case Op::kSetDiagnosticsConsent: {
      if (!req.params) return fail(WireCode::kBadRequest);
      auto p = DecodeSetConsentParams(*req.params);
      if (!p.ok()) return fail(WireCode::kBadRequest);
      return finish(handler_.SetDiagnosticsConsent(ctx, p->enabled, p->source));
    }
    case Op::kWake: {
      if (!req.params) return fail(WireCode::kBadRequest);
      auto p = DecodeWakeParams(*req.params);
      return finishWake(p.ok() ? handler_.Wake(ctx, p->mac) : bad());
    }
    case Op::kWaitWake: {
      if (!req.params) return fail(WireCode::kBadRequest);
      auto p = DecodeWaitWakeParams(*req.params);
      return finishWake(p.ok() ? handler_.WaitWake(ctx, p->id) : bad());
    }
    case Op::kStartPairing: {
      StartPairingParams params;
      if (req.params && !base::TrimSpace(*req.params).empty()) {
        auto p = DecodeStartPairingParams(*req.params);
        if (!p.ok() || p->namespace_refresh_attempt < 0 || p->namespace_refresh_attempt > 1) {
          return fail(WireCode::kBadRequest);
        }
        params = *p;
      }
      return finish(handler_.StartPairing(ctx, params, emit));
    }
  }
}

// Long operations and wake waits running in the whole process.
std::atomic<int> longOperations{0};
std::atomic<int> wakeWaits{0};

bool acquire(std::atomic<int>& count, int max) {
  int n = count.load();
  do {
    if (n >= max) return false;
  } while (!count.compare_exchange_weak(n, n + 1));
  return true;
}

// Counts the connection tasks so that the server can wait for them.
class TaskCounter {
 public:
  void Add() LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    ++running_;
  }
  void Done() LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    if (--running_ == 0) cv_.NotifyAll();
  }
  void Wait() LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    while (running_ != 0) cv_.Wait(mu_);
  }
  // Whether all ended within `d`.
  bool WaitFor(std::chrono::milliseconds d) LOCKS_EXCLUDED(mu_) {
    auto deadline = std::chrono::steady_clock::now() + d;
    base::MutexLock g(mu_);
    while (running_ != 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    return running_ == 0;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int running_ GUARDED_BY(mu_) = 0;
};

// The connections being served, owned here so that a stopping server can
// cut the writes that a client no longer reads. A descriptor is closed as
// it leaves the set, under the lock, so no other file is ever touched.
class LiveConns {
 public:
  // Returns the descriptor's number, valid until Close.
  int Add(base::UniqueFd fd) LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    fds_.push_back(std::move(fd));
    return fds_.back().get();
  }
  void Close(int fd) LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    std::erase_if(fds_, [fd](const base::UniqueFd& f) { return f.get() == fd; });
  }
  // A write blocked on a full socket fails at once, and so does every
  // later one.
  void ShutdownWrites() LOCKS_EXCLUDED(mu_) {
    base::MutexLock g(mu_);
    for (const base::UniqueFd& fd : fds_) ::shutdown(fd.get(), SHUT_WR);
  }

 private:
  base::Mutex mu_;
  std::vector<base::UniqueFd> fds_ GUARDED_BY(mu_);
};

// How long a stopped server lets its connections finish what they write
// (the last answers, the restart notice to the link command) before it
// cuts them: a client that stops reading must not hold the daemon's stop.
constexpr std::chrono::milliseconds kStopWriteGrace{1000};

// Accept failures that pass once other connections end.
bool isShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

base::Result<base::UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::SysError("bind", path, ENAMETOOLONG);
  path.copy(addr.sun_path, path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::SysError("socket", "", errno);
  // The socket file takes its mode from the umask: 0600 from the start, so
  // that no other user can ever connect in between.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int saved = errno;
  ::umask(old);
  if (rc != 0) return base::SysError("bind", path, saved);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    saved = errno;
    ::unlink(path.c_str());
    return base::SysError("listen", path, saved);
  }
  return fd;
}

}  // namespace

void removeStaleSocket(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

base::Result<uid_t> peerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::SysError("getsockopt SO_PEERCRED", "", errno);
  }
  return cred.uid;
}

Error Serve(const Context& parent, int fd, Handler& handler) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto conn = std::make_shared<Conn>(fd, handler, cancel);
  // Ending the context must also end a read that waits for a next line.
  base::Registration wake = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RD); });
  LineReader reader(fd);
  // The connection's one long operation, and whether it still runs.
  std::thread stream;
  Conn::Open streamOpen;
  Error result;
  for (;;) {
    auto line = reader.Next();
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (!line.ok()) {
      result = line.error();
      break;
    }
    if (!line->has_value()) break;
    auto req = DecodeRequest(**line);
    if (!req.ok() || req->op.empty()) {
      if (Error err = conn->write(errorResponse("", WireCode::kBadRequest))) {
        result = err;
        break;
      }
      continue;
    }
    if (!req->schema_version.empty() && req->schema_version != SchemaVersion) {
      (void)conn->write(errorResponse(req->id, WireCode::kSchemaMismatch));
      continue;
    }
    const std::optional<Op> op = ParseOp(req->op);
    const bool wait = op == Op::kWaitWake;
    if (op == Op::kStartPairing || op == Op::kRelink || wait) {
      std::atomic<int>& counter = wait ? wakeWaits : longOperations;
      // Once its final line is on its way, the previous operation's task
      // only has to return: joining it here frees its place at once.
      bool busy = streamOpen && conn->isOpen(streamOpen);
      if (!busy && stream.joinable()) stream.join();
      if (busy || !acquire(counter, wait ? MaxWakeWaits : MaxLongOperations)) {
        (void)conn->write(
            errorResponse(req->id, wait ? WireCode::kBusy : WireCode::kSessionActive));
        continue;
      }
      streamOpen = std::make_shared<bool>(true);
      try {
        stream = std::thread([conn, c = ctx, r = std::move(*req), open = streamOpen, &counter] {
          conn->dispatch(c, r, open);
          --counter;
          // A pairing or a relink is rare and deep: what it freed, and the
          // stack this thread leaves behind for the next one, go back.
          base::ReleaseFreedMemory();
        });
      } catch (const std::system_error&) {
        --counter;
        result = Error::New("ipc: nao foi possivel iniciar tarefa");
        break;
      }
    } else {
      conn->dispatch(ctx, *req);
    }
  }
  cancel();
  if (stream.joinable()) stream.join();
  conn->close();
  return result;
}

namespace {

// serveConn without the close.
void serveOpenConn(const Context& ctx, int fd, Handler& handler, base::Logger* logger) {
  base::NopLogger nop;
  base::Logger& log = logger != nullptr ? *logger : nop;
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.ss_family != AF_UNIX) {
    return;
  }
  auto uid = peerUID(fd);
  if (!uid.ok()) {
    log.Warning("Falha ao obter credenciais do peer local: " + uid.error().Message());
    return;
  }
  if (*uid != 0) return;
  (void)Serve(ctx, fd, handler);
}

}  // namespace

void serveConn(const Context& ctx, base::UniqueFd fd, Handler& handler, base::Logger* logger) {
  serveOpenConn(ctx, fd.get(), handler, logger);
}

Error listenAndServeUnixSocketControlled(const Context& ctx, Handler& handler, base::Logger* logger,
                                         const std::string& socket_path,
                                         const QuiesceControl& quiesce,
                                         const std::function<void()>& onListening) {
  base::NopLogger nop;
  base::Logger* log = logger != nullptr ? logger : &nop;

  auto dir = std::filesystem::path(socket_path).parent_path();
  if (!dir.empty()) {
    if (Error err = base::MakeDirs(dir.string(), 0700))
      return base::Errorf("ipc: criar diretório do socket: {}", err);
  }
  removeStaleSocket(socket_path);
  auto listener = listenUnix(socket_path);
  if (!listener.ok()) return base::Errorf("ipc: abrir socket local: {}", listener.error());
  const int lfd = listener->get();

  // Shutting the listener down refuses new connections and wakes the
  // blocked accept below; the descriptor itself is closed only once the
  // accept loop is done with it.
  std::once_flag closed;
  auto close_listener = [&] {
    std::call_once(closed, [&] {
      ::shutdown(lfd, SHUT_RDWR);
      ::unlink(socket_path.c_str());
    });
  };

  log->Info("Socket local do Quillmere disponível para a CLI");
  if (onListening) onListening();
  auto [conns_ctx, cancel_conns] = base::WithCancel(ctx);
  std::atomic<bool> quiesced{false};

  std::thread watcher([&, conns_ctx = conns_ctx, cancel_conns = cancel_conns] {
    auto [wake, cancel_wake] = base::WithCancel(conns_ctx);
    base::Registration on_request;
    if (quiesce.request) {
      on_request = quiesce.request->context().OnDone([c = cancel_wake] { c(); });
    }
    wake.Wait();
    bool by_request = quiesce.request && quiesce.request->Fired() && !ctx.Done();
    cancel_conns();
    if (by_request) quiesced = true;
    close_listener();
    if (quiesce.listener_closed) quiesce.listener_closed->Fire();
    cancel_wake();
  });

  auto tasks = std::make_shared<TaskCounter>();
  auto live = std::make_shared<LiveConns>();
  Error result;
  std::chrono::milliseconds backoff{0};
  bool stoppedWaiting = false;
  for (;;) {
    base::UniqueFd accepted(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.valid()) {
      backoff = std::chrono::milliseconds(0);
      tasks->Add();
      const int c = live->Add(std::move(accepted));
      try {
        std::thread([tasks, live, conns_ctx = conns_ctx, c, &handler, log] {
          serveOpenConn(conns_ctx, c, handler, log);
          live->Close(c);
          tasks->Done();
        }).detach();
      } catch (const std::system_error&) {
        live->Close(c);
        tasks->Done();
      }
      continue;
    }
    int saved = errno;
    if (saved == EINTR || saved == ECONNABORTED) continue;
    if (isShortage(saved) && !ctx.Done() && !quiesced) {
      // A burst of clients can use up the process's descriptors for a
      // moment; the connections that end give them back. Giving up here
      // would leave the daemon running without its control channel.
      if (backoff.count() == 0) {
        log->Warning("Falha ao aceitar conexão local: " +
                     base::SysError("accept", socket_path, saved).Message());
      }
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), kMaxAcceptBackoff);
      if (conns_ctx.Sleep(backoff).ok()) continue;
      stoppedWaiting = true;
      break;
    }
    if (ctx.Done()) {
      result = ctx.Err();
    } else if (!quiesced) {
      result = base::SysError("accept", socket_path, saved);
      log->Warning("Falha ao aceitar conexão local: " + result.Message());
    }
    break;
  }
  cancel_conns();
  close_listener();
  watcher.join();
  // Stopped while waiting for descriptors: by the caller or by a quiesce.
  if (stoppedWaiting && ctx.Done()) result = ctx.Err();
  if (!tasks->WaitFor(kStopWriteGrace)) {
    live->ShutdownWrites();
    tasks->Wait();
  }
  return result;
}

}  // namespace quillmere::ipc
