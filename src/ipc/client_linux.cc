/*
 * Each public call builds one Request, dials the platform socket, sends it as a single
 * newline-terminated JSON line, and reads lines until the final response, handing events to the
 * callback. Dialing retries for up to 3 seconds while the socket is missing or refusing. A context
 * watcher shuts the socket down when the context ends. Any blocked send or read then returns, and
 * the context's error is reported in place of the I/O error.
 */
#include "ipc/client_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/os_error.h"
#include "ipc/platform.h"

namespace quillmere::ipc {

using base::Context;
using base::Error;

namespace {

// With these values, dialing makes roughly 150 attempts before it gives up.
constexpr auto kDialWindow = std::chrono::seconds(3);
constexpr auto kDialRetry = std::chrono::milliseconds(20);

// One non-blocking attempt: a full backlog or a missing listener fails at
// once instead of blocking past the caller's context.
base::Result<base::UniqueFd> connectOnce(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, hence ">=". The zeroed addr supplies that NUL
  // after the copy.
  if (path.size() >= sizeof(addr.sun_path)) return base::SysError("dial", path, ENAMETOOLONG);
  path.copy(addr.sun_path, path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::SysError("socket", "", errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::SysError("dial", path, errno);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // The socket is made blocking again, so later sends and reads wait for the peer until the
  // context watcher shuts the socket down.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::SysError("fcntl", "", errno);
  }
  return fd;
}

base::Result<Response> call(const Context& ctx, Op op, std::optional<std::string> params,
                            const EventFunc& on_event) {
  Request req;
  req.op = OpName(op);
  req.params = std::move(params);
  auto resp = roundTripUnixSocket(ctx, on_event, CurrentPlatform().socket_path, std::move(req));
  if (!resp.ok()) return resp.error();
  // A daemon refusal becomes a CodedError carrying the daemon's code, so callers never see a
  // ResponseError as success.
  if (resp->type == ResponseError) return CodedError(resp->error->code);
  return resp;
}

base::Result<StatusPayload> statusOf(base::Result<Response> resp) {
  if (!resp.ok()) return resp.error();
  return std::move(*resp->status);
}

}  // namespace

// The stat check skips connect while the path is absent. The window is checked only after a failed
// attempt, so an attempt made near 3 seconds may still succeed. A context ended at any point
// returns ctx.Err().
base::Result<base::UniqueFd> dialUnixSocket(const Context& ctx, const std::string& socket_path) {
  const auto start = base::Clock::now();
  while (!ctx.Done()) {
    struct stat st;
    if (::stat(socket_path.c_str(), &st) == 0) {
      auto fd = connectOnce(socket_path);
      if (fd.ok()) return fd;
      if (ctx.Done()) return ctx.Err();
    }
    if (base::Clock::now() - start > kDialWindow) {
      return CodedError(WireCode::kServiceUnavailable);
    }
    if (Error err = ctx.Sleep(kDialRetry)) return err;
  }
  return ctx.Err();
}

base::Result<Response> roundTripUnixSocket(const Context& ctx, const EventFunc& on_event,
                                           const std::string& socket_path, Request req) {
  auto dialed = dialUnixSocket(ctx, socket_path);
  if (!dialed.ok()) return dialed.error();
  const int fd = dialed->get();
  // Shutting the socket down (rather than closing it under a reader) wakes
  // a blocked read or write when the context ends first.
  base::Registration watcher = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });

  req.schema_version = SchemaVersion;
  if (req.id.empty()) req.id = "1";
  std::string json = EncodeRequest(req);
  // The limit applies to the JSON alone; the newline appended below is not counted.
  if (json.size() > MaxMessageBytes) return Error::New("ipc: request exceeds MaxMessageBytes");
  json += '\n';
  if (Error err = SendAll(fd, json)) {
    // A send broken by the watcher's shutdown reports the context's error, not the socket error.
    if (ctx.Done()) return ctx.Err();
    return err;
  }
  LineReader reader(fd);
  return readResponseStream(ctx, reader, req.id, on_event);
}

// Every line is checked against request_id, and any number of events may come first. End of stream
// before a final response gives ErrUnexpectedEOF unless the context ended.
base::Result<Response> readResponseStream(const Context& ctx, LineReader& reader,
                                          std::string_view request_id, const EventFunc& on_event) {
  for (;;) {
    auto line = reader.Next();
    if (!line.ok()) {
      if (ctx.Done()) return ctx.Err();
      return base::Errorf("ipc: ler resposta: {}", line.error());
    }
    if (!line->has_value()) {
      if (ctx.Done()) return ctx.Err();
      return ErrUnexpectedEOF;
    }
    auto resp = DecodeResponse(**line);
    if (!resp.ok()) return base::Errorf("ipc: resposta invalida: {}", resp.error());
    if (Error err = validateResponse(*resp, request_id)) return err;
    if (resp->type == ResponseEvent) {
      // Without a callback, events are read and dropped so the stream keeps advancing.
      if (on_event) on_event(*resp->event);
      continue;
    }
    return resp;
  }
}

base::Result<StatusPayload> GetStatus(const Context& ctx) {
  return statusOf(call(ctx, Op::kGetStatus, std::nullopt, nullptr));
}

base::Result<StatusPayload> StartPairingWithParams(const Context& ctx,
                                                   bool host_key_preflight_complete,
                                                   int namespace_refresh_attempt,
                                                   const EventFunc& on_event) {
  StartPairingParams p{host_key_preflight_complete, namespace_refresh_attempt};
  return statusOf(call(ctx, Op::kStartPairing, EncodeStartPairingParams(p), on_event));
}

base::Result<StatusPayload> Relink(const Context& ctx, const EventFunc& on_event) {
  return statusOf(call(ctx, Op::kRelink, std::nullopt, on_event));
}

Error CancelPairing(const Context& ctx) {
  auto r = call(ctx, Op::kCancelPairing, std::nullopt, nullptr);
  return r.ok() ? Error{} : r.error();
}

Error Unlink(const Context& ctx) {
  auto r = call(ctx, Op::kUnlink, std::nullopt, nullptr);
  return r.ok() ? Error{} : r.error();
}

Error SetDiagnosticsConsent(const Context& ctx, bool enabled, std::string_view source) {
  SetConsentParams p{enabled, std::string(source)};
  auto r = call(ctx, Op::kSetDiagnosticsConsent, EncodeSetConsentParams(p), nullptr);
  return r.ok() ? Error{} : r.error();
}

namespace {

base::Result<WakeRecord> wakeOf(base::Result<Response> resp) {
  if (!resp.ok()) return resp.error();
  // A response without a wake record is an error, not an empty record.
  if (!resp->wake) return Error::New("ipc: resposta sem wake");
  return std::move(*resp->wake);
}

}  // namespace

base::Result<WakeRecord> Wake(const Context& ctx, std::string_view mac) {
  return wakeOf(call(ctx, Op::kWake, EncodeWakeParams({std::string(mac)}), nullptr));
}

base::Result<WakeRecord> WaitWake(const Context& ctx, int64_t id) {
  return wakeOf(call(ctx, Op::kWaitWake, EncodeWaitWakeParams({id}), nullptr));
}

}  // namespace quillmere::ipc
