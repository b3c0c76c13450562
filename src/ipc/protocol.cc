/*
 * Encodes and decodes the control channel's JSON lines: requests, responses and their nested
 * status, event, error and wake records, written with JsonWriter and read with strict
 * JsonObjectReader instances. Every decoder goes through decodeJSONObject, which isolates the
 * first object, lets a lambda fill the record and then refuses trailing text. Nested members are
 * captured raw, and the enclosing reader's Finish runs before they are read. On the client,
 * validateResponse checks a decoded line's shape. CodedError and CodeOf carry wire codes through
 * base::Error chains.
 */
#include "ipc/protocol.h"

#include "base/enum_words.h"
#include "base/json.h"
#include "base/text.h"

namespace quillmere::ipc {

using base::Error;
using base::JsonObjectReader;
using base::JsonWriter;
using json = base::Json;

namespace {

// Member order here is the wire order; seconds appears only when set and address only when
// non-empty, so a pending wake carries neither.
void writeWake(JsonWriter& w, const WakeRecord& r) {
  w.BeginObject()
      .Field("id", r.id)
      .Field("time", r.time)
      .Field("mac", r.mac)
      .Key("sent")
      .BeginArray();
  for (const WakeDestination& d : r.sent) {
    w.BeginObject()
        .FieldOmitEmpty("interface", d.interface)
        .FieldOmitEmpty("subnet", d.subnet)
        .Field("to", d.to)
        .EndObject();
  }
  w.EndArray().Field("window_seconds", r.window_seconds).Field("outcome", r.outcome);
  if (r.seconds) w.Field("seconds", *r.seconds);
  w.FieldOmitEmpty("address", r.address).EndObject();
}

// sent and seconds are taken as raw values and checked only after Finish has accepted the outer
// object.
Error readWake(const json& v, WakeRecord& r) {
  JsonObjectReader rd(v, "ipc.WakeRecord", true);
  rd.Int64("id", r.id).String("time", r.time).String("mac", r.mac);
  const json* sent = rd.Raw("sent");
  rd.Int64("window_seconds", r.window_seconds).String("outcome", r.outcome);
  const json* seconds = rd.Raw("seconds");
  rd.String("address", r.address);
  if (Error err = rd.Finish()) return err;
  // A null seconds counts as missing; a number that is not an integer, such as 1.5, is refused.
  if (seconds && !seconds->is_null()) {
    if (!seconds->is_number_integer()) return Error::New("ipc: seconds invalido");
    r.seconds = seconds->get<int64_t>();
  }
  // Each destination gets its own strict reader, so one bad entry fails the whole record; entries
  // are appended in wire order.
  if (sent && !sent->is_null()) {
    if (!sent->is_array()) return Error::New("ipc: sent invalido");
    for (const json& d : *sent) {
      WakeDestination dest;
      JsonObjectReader dr(d, "ipc.WakeDestination", true);
      dr.String("interface", dest.interface).String("subnet", dest.subnet).String("to", dest.to);
      if (Error err = dr.Finish()) return err;
      r.sent.push_back(std::move(dest));
    }
  }
  return {};
}

// The three booleans and network_subnets are always written, even when false or empty, while
// capabilities and wakes are left out when empty.
void writeStatus(JsonWriter& w, const StatusPayload& s) {
  w.BeginObject()
      .Field("state", s.state)
      .FieldOmitEmpty("endpoint_id", s.endpoint_id)
      .FieldOmitEmpty("friendly_name", s.friendly_name)
      .FieldOmitEmpty("agent_version", s.agent_version)
      .Field("diagnostics_enabled", s.diagnostics_enabled)
      .Field("pairing_active", s.pairing_active)
      .Field("revocation_pending", s.revocation_pending)
      .FieldOmitEmpty("service_state", s.service_state)
      .FieldOmitEmpty("agent_platform", s.agent_platform);
  if (!s.capabilities.empty()) w.Field("capabilities", s.capabilities);
  w.Field("network_subnets", s.network_subnets)
      .FieldOmitEmpty("language", s.language)
      .FieldOmitEmpty("connection_warning", s.connection_warning);
  if (!s.wakes.empty()) {
    w.Key("wakes").BeginArray();
    for (const WakeRecord& r : s.wakes) writeWake(w, r);
    w.EndArray();
  }
  w.EndObject();
}

void writeEvent(JsonWriter& w, const EventPayload& e) {
  w.BeginObject()
      .Field("kind", e.kind)
      .FieldOmitEmpty("user_code", e.user_code)
      .FieldOmitEmpty("verification_uri", e.verification_uri)
      .FieldOmitEmpty("error_code", e.error_code)
      .EndObject();
}

// wakes is captured raw and decoded entry by entry with readWake after Finish; a null or missing
// wakes leaves the list empty.
Error readStatus(const json& v, StatusPayload& s) {
  JsonObjectReader r(v, "ipc.StatusPayload", true);
  r.String("state", s.state)
      .String("endpoint_id", s.endpoint_id)
      .String("friendly_name", s.friendly_name)
      .String("agent_version", s.agent_version)
      .Bool("diagnostics_enabled", s.diagnostics_enabled)
      .Bool("pairing_active", s.pairing_active)
      .Bool("revocation_pending", s.revocation_pending)
      .String("service_state", s.service_state)
      .String("agent_platform", s.agent_platform)
      .StringList("capabilities", s.capabilities)
      .StringList("network_subnets", s.network_subnets)
      .String("language", s.language)
      .String("connection_warning", s.connection_warning);
  const json* wakes = r.Raw("wakes");
  if (Error err = r.Finish()) return err;
  if (wakes && !wakes->is_null()) {
    if (!wakes->is_array()) return Error::New("ipc: wakes invalido");
    for (const json& one : *wakes) {
      WakeRecord rec;
      if (Error err = readWake(one, rec)) return err;
      s.wakes.push_back(std::move(rec));
    }
  }
  return {};
}

Error readEvent(const json& v, EventPayload& e) {
  JsonObjectReader r(v, "ipc.EventPayload", true);
  r.String("kind", e.kind)
      .String("user_code", e.user_code)
      .String("verification_uri", e.verification_uri)
      .String("error_code", e.error_code);
  return r.Finish();
}

Error readError(const json& v, ErrorPayload& e) {
  JsonObjectReader r(v, "ipc.ErrorPayload", true);
  r.String("code", e.code);
  return r.Finish();
}

// Reads a nested record; a missing or null member leaves `out` absent.
template <class T>
Error readOptional(const json* member, std::optional<T>& out, Error (*read)(const json&, T&)) {
  if (member == nullptr || member->is_null()) return {};
  T value;
  if (Error err = read(*member, value)) return err;
  out = std::move(value);
  return {};
}

// One past the end of the object or array opening text[0], or npos when it
// never closes. Only brackets outside strings count.
size_t endOfFirstValue(std::string_view t) {
  // Tracks string state so that brackets inside string literals, including after an escaped quote,
  // never move the depth. Example: for {"a":"}"} x the } at index 6 is inside a string, the one at
  // index 8 brings depth to zero, and 9 is returned, leaving " x" as trailing text.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Every Op has a case and there is no default; the final empty string is reached only for a value
// outside the enum.
std::string_view OpName(Op op) {
  switch (op) {
    case Op::kGetStatus:
      return "get_status";
    case Op::kStartPairing:
      return "start_pairing";
    case Op::kRelink:
      return "relink";
    case Op::kCancelPairing:
      return "cancel_pairing";
    case Op::kUnlink:
      return "unlink";
    case Op::kSetDiagnosticsConsent:
      return "set_diagnostics_consent";
    case Op::kWake:
      return "wake";
    case Op::kWaitWake:
      return "wait_wake";
  }
  return "";
}

std::optional<Op> ParseOp(std::string_view name) { return base::ParseWord(name, OpName); }

std::string EncodeRequest(const Request& r) {
  JsonWriter w;
  w.BeginObject()
      .FieldOmitEmpty("schema_version", r.schema_version)
      .FieldOmitEmpty("id", r.id)
      .Field("op", r.op);
  // Without params the object is closed normally; schema_version and id are left out when empty,
  // but op is always written.
  if (!r.params) return w.EndObject().Take();
  // `params` is already JSON text; the writer has no raw values, so the
  // member is appended by hand after the others (`op` always precedes it).
  std::string out = w.Take();
  // The text taken before EndObject has no closing brace, which this append and the final '}'
  // supply; params goes in verbatim, e.g. {"op":"unlink","params":{}}.
  out += ",\"params\":";
  out += *r.params;
  out += '}';
  return out;
}

// Unlike a request, a response always carries schema_version; each present record follows under
// its key in the order status, event, error, wake.
std::string EncodeResponse(const Response& r) {
  JsonWriter w;
  w.BeginObject()
      .Field("schema_version", r.schema_version)
      .FieldOmitEmpty("id", r.id)
      .Field("type", r.type);
  if (r.status) writeStatus(w.Key("status"), *r.status);
  if (r.event) writeEvent(w.Key("event"), *r.event);
  if (r.error) w.Key("error").BeginObject().Field("code", r.error->code).EndObject();
  if (r.wake) writeWake(w.Key("wake"), *r.wake);
  return w.EndObject().Take();
}

std::string EncodeStatusPayload(const StatusPayload& s) {
  JsonWriter w;
  writeStatus(w, s);
  return w.Take();
}

// The flag is written only when true; the attempt is widened to int64_t for the writer and left
// out when empty.
std::string EncodeStartPairingParams(const StartPairingParams& p) {
  JsonWriter w;
  w.BeginObject();
  if (p.host_key_preflight_complete) w.Field("host_key_preflight_complete", true);
  w.FieldOmitEmpty("namespace_refresh_attempt", int64_t{p.namespace_refresh_attempt});
  return w.EndObject().Take();
}

std::string EncodeSetConsentParams(const SetConsentParams& p) {
  JsonWriter w;
  w.BeginObject().Field("enabled", p.enabled).FieldOmitEmpty("source", p.source);
  return w.EndObject().Take();
}

Error decodeJSONObject(std::string_view text, const std::function<Error(const json&)>& decode) {
  text = base::TrimSpace(text);
  // A quick gate before parsing: after trimming, the text must start with { and end with }, so
  // arrays, scalars and a lone "{" are refused here.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return Error::New("ipc: JSON object required");
  }
  // When the brackets never balance, the whole text goes to ParseJson, which then fails on it.
  size_t end = endOfFirstValue(text);
  if (end == std::string_view::npos) end = text.size();
  auto value = base::ParseJson(text.substr(0, end));
  if (!value.ok()) return value.error();
  // decode runs before the trailing check, so its own error wins. Example: "{} {}" ends its first
  // value at 2, the first {} is parsed and decoded, and the remaining "{}" fails as a trailing
  // JSON value.
  if (Error err = decode(*value)) return err;
  if (!base::TrimSpace(text.substr(end)).empty()) return Error::New("ipc: trailing JSON value");
  return {};
}

base::Result<Request> DecodeRequest(std::string_view line) {
  Request req;
  Error err = decodeJSONObject(line, [&](const json& v) {
    JsonObjectReader r(v, "ipc.Request", true);
    r.String("schema_version", req.schema_version).String("id", req.id).String("op", req.op);
    // params is stored as the parsed value re-serialized with dump, not copied from the line.
    if (const json* p = r.Raw("params")) req.params = p->dump();
    return r.Finish();
  });
  if (err) return err;
  return req;
}

base::Result<Response> DecodeResponse(std::string_view line) {
  Response resp;
  Error err = decodeJSONObject(line, [&](const json& v) {
    JsonObjectReader r(v, "ipc.Response", true);
    r.String("schema_version", resp.schema_version).String("id", resp.id).String("type", resp.type);
    const json* status = r.Raw("status");
    const json* event = r.Raw("event");
    const json* error = r.Raw("error");
    const json* wake = r.Raw("wake");
    // The outer object is finished first; the nested records are then read in the order status,
    // event, wake, error, and the first failure is returned.
    if (Error e = r.Finish()) return e;
    if (Error e = readOptional(status, resp.status, readStatus)) return e;
    if (Error e = readOptional(event, resp.event, readEvent)) return e;
    if (Error e = readOptional(wake, resp.wake, readWake)) return e;
    return readOptional(error, resp.error, readError);
  });
  if (err) return err;
  return resp;
}

base::Result<StartPairingParams> DecodeStartPairingParams(std::string_view params) {
  StartPairingParams p;
  Error err = decodeJSONObject(params, [&](const json& v) {
    JsonObjectReader r(v, "ipc.StartPairingParams", true);
    r.Bool("host_key_preflight_complete", p.host_key_preflight_complete)
        .Int("namespace_refresh_attempt", p.namespace_refresh_attempt);
    return r.Finish();
  });
  if (err) return err;
  return p;
}

base::Result<SetConsentParams> DecodeSetConsentParams(std::string_view params) {
  SetConsentParams p;
  // enabled is read into an optional so that a missing member can be told apart from an explicit
  // false; source may be absent.
  std::optional<bool> enabled;
  Error err = decodeJSONObject(params, [&](const json& v) {
    JsonObjectReader r(v, "ipc.SetConsentParams", true);
    r.OptionalBool("enabled", enabled).String("source", p.source);
    return r.Finish();
  });
  if (err) return err;
  if (!enabled) return Error::New("ipc: enabled obrigatorio");
  p.enabled = *enabled;
  return p;
}

std::string EncodeWakeParams(const WakeParams& p) {
  JsonWriter w;
  return w.BeginObject().Field("mac", p.mac).EndObject().Take();
}

std::string EncodeWaitWakeParams(const WaitWakeParams& p) {
  JsonWriter w;
  return w.BeginObject().Field("id", p.id).EndObject().Take();
}

std::string EncodeWakeRecord(const WakeRecord& r) {
  JsonWriter w;
  writeWake(w, r);
  return w.Take();
}

base::Result<WakeParams> DecodeWakeParams(std::string_view params) {
  WakeParams p;
  Error err = decodeJSONObject(params, [&](const json& v) {
    JsonObjectReader r(v, "ipc.WakeParams", true);
    r.String("mac", p.mac);
    return r.Finish();
  });
  if (err) return err;
  // Only presence is checked: a missing or empty mac is refused, but its format is not.
  if (p.mac.empty()) return Error::New("ipc: mac obrigatorio");
  return p;
}

base::Result<WaitWakeParams> DecodeWaitWakeParams(std::string_view params) {
  WaitWakeParams p;
  Error err = decodeJSONObject(params, [&](const json& v) {
    JsonObjectReader r(v, "ipc.WaitWakeParams", true);
    r.Int64("id", p.id);
    return r.Finish();
  });
  if (err) return err;
  // A missing id stays 0 and is refused here, as are negative ids.
  if (p.id < 1) return Error::New("ipc: id de wake invalido");
  return p;
}

Error CodedError(WireCode code) { return CodedError(std::string(base::WireCodeName(code))); }

Error CodedError(std::string code) { return Error::Coded(std::move(code), "ipc"); }

std::string CodeOf(const Error& err) {
  Error coded = base::FindCoded(err);
  // A chain with no coded error, or one whose code is empty, falls back to the internal_error
  // word.
  if (coded.ok() || coded.Code().empty()) {
    return std::string(base::WireCodeName(WireCode::kInternalError));
  }
  return coded.Code();
}

// Absent or blank params pass without parsing; otherwise the text must be an object, and any
// member, as in {"x":1}, is refused while {} passes.
Error requireEmptyParams(const std::optional<std::string>& params) {
  if (!params || base::TrimSpace(*params).empty()) return {};
  bool has_keys = false;
  Error err = decodeJSONObject(*params, [&](const json& v) {
    has_keys = !v.empty();
    return Error{};
  });
  if (err) return err;
  if (has_keys) return Error::New("ipc: operation does not accept params");
  return {};
}

namespace {

// Each kind fixes which strings are present: code needs user_code and verification_uri, error
// needs only error_code, approved and bootstrapped need none, and any other kind is refused.
Error validateEvent(const EventPayload& e) {
  bool code = !e.user_code.empty(), uri = !e.verification_uri.empty(),
       error_code = !e.error_code.empty();
  if (e.kind == EventCode) {
    if (!code || !uri || error_code) return Error::New("ipc: evento code invalido");
  } else if (e.kind == EventError) {
    if (code || uri || !error_code) return Error::New("ipc: evento error invalido");
  } else if (e.kind == EventApproved || e.kind == EventBootstrapped) {
    if (code || uri || error_code) return Error::New("ipc: evento de lifecycle invalido");
  } else {
    return Error::New("ipc: kind de evento desconhecido");
  }
  return {};
}

}  // namespace

// The checks run in order: exact schema version (unlike the server, which accepts an empty request
// version), then the echoed id, then the shape by type. A result needs status and may carry wake,
// an event's payload is checked by kind, and an unknown type fails last.
Error validateResponse(const Response& r, std::string_view request_id) {
  if (r.schema_version != SchemaVersion) return CodedError(WireCode::kSchemaMismatch);
  if (r.id != request_id) return Error::New("ipc: id de resposta divergente");
  if (r.type == ResponseError) {
    if (r.status || r.event || r.wake || !r.error || r.error->code.empty()) {
      return Error::New("ipc: shape de error invalido");
    }
    return {};
  }
  if (r.type == ResponseEvent) {
    if (r.status || !r.event || r.error || r.wake) {
      return Error::New("ipc: shape de event invalido");
    }
    return validateEvent(*r.event);
  }
  if (r.type == ResponseResult) {
    if (!r.status || r.event || r.error) return Error::New("ipc: shape de result invalido");
    return {};
  }
  return Error::New("ipc: tipo de resposta desconhecido");
}

}  // namespace quillmere::ipc
