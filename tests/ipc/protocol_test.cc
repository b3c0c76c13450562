/*
 * Tests the control protocol piece by piece: line framing over a pipe, JSON object decoding,
 * params checks, operation names, request and response wire formats, wake records, response shape
 * validation and error-code lookup. Most tests are table-driven. They compare an error's message
 * text, where an empty message means success, and they add the case's input to the failure output.
 * Encoding checks compare whole JSON strings, so member order and the leaving-out of empty members
 * are part of what is checked. Decoding checks go back through the encoder's own output and expect
 * unknown fields to be rejected.
 */
#include "ipc/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "ipc/framing.h"
#include "print_error.h"
#include "support/ok.h"

namespace quillmere::ipc {
namespace {

using base::Error;

// Feeds `input` through a pipe and collects every line until the end or
// the first error ("ERR <message>").
std::vector<std::string> readAll(const std::string& input) {
  // A separate writer thread lets inputs larger than the pipe buffer flow while the reader drains,
  // writing at most 1000 bytes at a time, so a line at the limit reaches the reader over many
  // writes.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), std::min<size_t>(rest.size(), 1000));
      // A failed write, e.g. after the reader closed its end, ends the writer early.
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> out;
  LineReader reader(fds[0]);
  for (;;) {
    auto line = reader.Next();
    // An error ends collection: it is stored with an "ERR " prefix, and no later line is read.
    if (!line.ok()) {
      out.push_back("ERR " + line.error().Message());
      break;
    }
    // An empty optional marks the end of input after the last line.
    if (!line->has_value()) break;
    out.push_back(**line);
  }
  ::close(fds[0]);  // unblocks a writer stuck after an error
  writer.join();
  return out;
}

TEST(Framing, LineLimitAndLineEnds) {
  // max is exactly MaxMessageBytes letters. Adding one byte before LF, before CR LF or at the end
  // of input gives the limit error, while the CR of a CR LF does not count toward the limit.
  const std::string max(MaxMessageBytes, 'a');
  const std::string tooLong = "ERR ipc: mensagem excede MaxMessageBytes";
  // The "long line after short ones" case shows that earlier good lines are kept and the second
  // line is refused only once it passes the limit. The lone-CR cases show a CR is dropped only
  // before LF or at the very end of input.
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  } cases[] = {
      {"exactly the limit", max + "\n", {max}},
      {"one byte more", max + "b\n", {tooLong}},
      {"limit plus CR LF", max + "\r\n", {max}},
      {"one more before CR LF", max + "b\r\n", {tooLong}},
      {"limit as last line without LF", max, {max}},
      {"one more as last line", max + "b", {tooLong}},
      {"CR dropped only before LF", "a\r\nb\rc\n", {"a", "b\rc"}},
      {"last line without LF, CR dropped", "x\ny\r", {"x", "y"}},
      {"empty lines kept", "\n\r\nz\n", {"", "", "z"}},
      {"several in one chunk", "1\n2\n3\n", {"1", "2", "3"}},
      {"long line after short ones", "s\n" + max + "\n" + max + "bb\n", {"s", max, tooLong}},
      {"nothing", "", {}},
  };
  // The case name goes to the failure output, so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input), c.want) << c.name;
  }
}

// The inner callback reads a single string field "a", so decoder errors (prefixed "ipc: ") can be
// told apart from field errors (prefixed "json: "), and the reader rejects unknown fields, as the
// "b" row shows.
TEST(DecodeJSONObject, ObjectRulesAndTrailingValue) {
  auto decode = [](std::string_view text) {
    return decodeJSONObject(text, [](const base::Json& v) {
      base::JsonObjectReader r(v, "test", true);
      std::string a;
      r.String("a", a);
      return r.Finish();
    });
  };
  // Surrounding whitespace is allowed. Anything that is not one whole object, including empty text
  // and a string that holds braces, gives the same error, and any text after the object gives
  // "trailing JSON value".
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{}", ""},
      {" \t{\"a\":\"x\"}\n", ""},
      {"", "ipc: JSON object required"},
      {"   ", "ipc: JSON object required"},
      {"{", "ipc: JSON object required"},
      {"[]", "ipc: JSON object required"},
      {"null", "ipc: JSON object required"},
      {"\"{}\"", "ipc: JSON object required"},
      {"{}{}", "ipc: trailing JSON value"},
      {"{\"a\":\"}\"} {\"a\":\"x\"}", "ipc: trailing JSON value"},
      {"{} x}", "ipc: trailing JSON value"},
      {"{\"b\":1}", "json: unknown field \"b\""},
      {"{\"a\":1}", "json: cannot unmarshal number into field test.a of type string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text).Message(), c.want) << c.text;
  }
  // For a truncated object and a missing colon only the prefix is checked, leaving the rest of
  // those messages unpinned.
  EXPECT_TRUE(decode("{\"a\":").Message().starts_with("ipc: JSON object required"));
  EXPECT_TRUE(decode("{\"a\" \"x\"}").Message().starts_with("json: ")) << decode("{\"a\" \"x\"}");
}

TEST(RequireEmptyParams, OnlyAbsentBlankOrEmptyObjectPass) {
  struct Case {
    std::optional<std::string> params;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \n", ""},
      {"{}", ""},
      {" { } ", ""},
      {"{\"a\":1}", "ipc: operation does not accept params"},
      {"null", "ipc: JSON object required"},
      {"[]", "ipc: JSON object required"},
      {"1", "ipc: JSON object required"},
  };
  // An absent value is labelled "<absent>" in the failure output so it is not confused with an
  // empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(requireEmptyParams(c.params).Message(), c.want) << c.params.value_or("<absent>");
  }
}

// The words of the requests' "op", each the name of one operation; any other
// text names none (the server answers it "unknown_op").
TEST(Op, EachOperationHasOneWordAndOnlyThoseWordsParse) {
  // Each pair is checked both ways, so an Op with the wrong name or a name that parses to the
  // wrong Op fails.
  const struct {
    Op op;
    std::string_view name;
  } kOps[] = {
      {Op::kGetStatus, "get_status"},
      {Op::kStartPairing, "start_pairing"},
      {Op::kRelink, "relink"},
      {Op::kCancelPairing, "cancel_pairing"},
      {Op::kUnlink, "unlink"},
      {Op::kSetDiagnosticsConsent, "set_diagnostics_consent"},
      {Op::kWake, "wake"},
      {Op::kWaitWake, "wait_wake"},
  };
  for (const auto& c : kOps) {
    EXPECT_EQ(OpName(c.op), c.name);
    EXPECT_EQ(ParseOp(c.name), c.op) << c.name;
  }
  // Matching is exact: changed case, a trailing space or newline, or a missing underscore all
  // yield nullopt.
  for (std::string_view other : {"", "fly", "Get_Status", "get_status ", "wake\n", "waitwake"}) {
    EXPECT_EQ(ParseOp(other), std::nullopt) << other;
  }
}

TEST(Request, WireFormatAndStrictDecoding) {
  // The expected encoding keeps the order schema_version, id, op, params, and params is embedded
  // as raw JSON rather than as a quoted string.
  Request r{"1", "1", "start_pairing", EncodeStartPairingParams({true, 1})};
  EXPECT_EQ(EncodeRequest(r),
            R"({"schema_version":"1","id":"1","op":"start_pairing","params":)"
            R"({"host_key_preflight_complete":true,"namespace_refresh_attempt":1}})");
  // Empty schema version and id, and absent params, are left out of the encoding.
  EXPECT_EQ(EncodeRequest(Request{"", "", "get_status", std::nullopt}), R"({"op":"get_status"})");
  EXPECT_EQ(EncodeStartPairingParams({}), "{}");
  // An empty source is left out, while enabled is written even when false.
  EXPECT_EQ(EncodeSetConsentParams({false, ""}), R"({"enabled":false})");
  EXPECT_EQ(EncodeSetConsentParams({true, "app_settings"}),
            R"({"enabled":true,"source":"app_settings"})");

  // Round trip: the encoded request decodes back, and its params still parse to the same
  // start_pairing values.
  auto back = DecodeRequest(EncodeRequest(r));
  ASSERT_OK(back) << back.error();
  EXPECT_EQ(back->op, "start_pairing");
  ASSERT_TRUE(back->params);
  auto p = DecodeStartPairingParams(*back->params);
  ASSERT_OK(p);
  EXPECT_TRUE(p->host_key_preflight_complete);
  EXPECT_EQ(p->namespace_refresh_attempt, 1);

  // A null `params` is present (and so not "none").
  auto null_params = DecodeRequest(R"({"op":"get_status","params":null})");
  ASSERT_OK(null_params);
  // The literal text "null" is kept, which requireEmptyParams then rejects as not being an object.
  EXPECT_EQ(null_params->params, "null");
  // The rejected inputs are an unknown top-level field, a non-string op, a fractional attempt
  // count, an unknown params field, and consent params with no enabled or with a string enabled.
  EXPECT_FALSE(DecodeRequest(R"({"op":"get_status","extra":1})").ok());
  EXPECT_FALSE(DecodeRequest(R"({"op":7})").ok());
  EXPECT_FALSE(DecodeStartPairingParams(R"({"namespace_refresh_attempt":1.5})").ok());
  EXPECT_FALSE(DecodeStartPairingParams(R"({"other":true})").ok());
  EXPECT_FALSE(DecodeSetConsentParams(R"({"source":"x"})").ok());
  EXPECT_FALSE(DecodeSetConsentParams(R"({"enabled":"yes"})").ok());
}

TEST(Response, WireFormat) {
  Response r;
  r.schema_version = "1";
  r.id = "1";
  r.type = "result";
  r.status = StatusPayload{};
  r.status->state = "unlinked";
  // An empty subnet list is written as [], the other empty members left out.
  EXPECT_EQ(EncodeResponse(r),
            R"({"schema_version":"1","id":"1","type":"result","status":{"state":"unlinked",)"
            R"("diagnostics_enabled":false,"pairing_active":false,"revocation_pending":false,)"
            R"("network_subnets":[]}})");
  // A fully set status: every member appears in the encoder's fixed order, and decoding gives back
  // an equal payload.
  StatusPayload full{"linked",
                     "ep-1",
                     "Desk <1>",
                     "0.1.1",
                     true,
                     false,
                     true,
                     "running",
                     "linux",
                     {"shutdown", "wake"},
                     {"192.168.1.0/24"},
                     "es",
                     "session_contested"};
  r.status = full;
  std::string json = EncodeResponse(r);
  EXPECT_EQ(json,
            R"({"schema_version":"1","id":"1","type":"result","status":{"state":"linked",)"
            R"("endpoint_id":"ep-1","friendly_name":"Desk \u003c1\u003e","agent_version":"0.1.1",)"
            R"("diagnostics_enabled":true,"pairing_active":false,"revocation_pending":true,)"
            R"("service_state":"running","agent_platform":"linux","capabilities":["shutdown",)"
            R"("wake"],"network_subnets":["192.168.1.0/24"],"language":"es",)"
            R"("connection_warning":"session_contested"}})");
  auto back = DecodeResponse(json);
  ASSERT_OK(back) << back.error();
  EXPECT_EQ(*back->status, full);

  // An event response with an empty id: the id and the empty fourth event member are left out.
  Response ev{
      "1",         "", "event", std::nullopt, EventPayload{"code", "ABCD", "https://x/y", ""},
      std::nullopt};
  EXPECT_EQ(EncodeResponse(ev),
            R"({"schema_version":"1","type":"event","event":{"kind":"code","user_code":"ABCD",)"
            R"("verification_uri":"https://x/y"}})");
  // Unknown members are rejected both inside an event and at the top level of a response.
  EXPECT_FALSE(
      DecodeResponse(R"({"schema_version":"1","type":"event","event":{"kind":"code","x":1}})")
          .ok());
  EXPECT_FALSE(DecodeResponse(R"({"schema_version":"1","type":"result","more":1})").ok());
}

// A wake on the wire: in the result of "wake" and "wait_wake", and in the
// status's history; members left out when empty, "seconds" only when set.
TEST(Wake, WireFormatAndParams) {
  // The second sent entry has only its target set, so its interface and subnet are left out of the
  // encoding.
  WakeRecord w{7,
               "2026-01-02T03:04:05Z",
               "AA:BB:CC:DD:EE:FF",
               {{"lan0", "10.9.0.0/24", "10.9.0.255:9"}, {"", "", "10.8.0.7:9"}},
               120,
               "confirmed",
               3,
               "10.9.0.7"};
  const std::string wake =
      R"({"id":7,"time":"2026-01-02T03:04:05Z","mac":"AA:BB:CC:DD:EE:FF","sent":[)"
      R"({"interface":"lan0","subnet":"10.9.0.0/24","to":"10.9.0.255:9"},{"to":"10.8.0.7:9"}],)"
      R"("window_seconds":120,"outcome":"confirmed","seconds":3,"address":"10.9.0.7"})";
  EXPECT_EQ(EncodeWakeRecord(w), wake);
  Response r;
  r.schema_version = "1";
  r.type = "result";
  r.status = StatusPayload{};
  r.status->state = "unlinked";
  // The same record appears both in the status history and as the response's own wake, and both
  // decode back equal.
  r.status->wakes = {w};
  r.wake = w;
  std::string json = EncodeResponse(r);
  EXPECT_EQ(json,
            R"({"schema_version":"1","type":"result","status":{"state":"unlinked",)"
            R"("diagnostics_enabled":false,"pairing_active":false,"revocation_pending":false,)"
            R"("network_subnets":[],"wakes":[)" +
                wake + "]},\"wake\":" + wake + "}");
  auto back = DecodeResponse(json);
  ASSERT_OK(back);
  EXPECT_EQ(back->wake, w);
  EXPECT_EQ(back->status->wakes, std::vector<WakeRecord>{w});
  // Once seconds is unset, the member disappears from the encoding rather than being written with
  // some value.
  w.outcome = "pending";
  w.seconds.reset();
  w.address.clear();
  EXPECT_EQ(EncodeWakeRecord(w).find(R"("seconds")"), std::string::npos);
  EXPECT_FALSE(
      DecodeResponse(R"({"schema_version":"1","type":"result","wake":{"id":1,"x":2}})").ok());

  EXPECT_EQ(EncodeWakeParams({"aa-bb-cc-dd-ee-ff"}), R"({"mac":"aa-bb-cc-dd-ee-ff"})");
  EXPECT_EQ(EncodeWaitWakeParams({7}), R"({"id":7})");
  EXPECT_EQ(DecodeWakeParams(R"({"mac":"x"})")->mac, "x");
  EXPECT_EQ(DecodeWaitWakeParams(R"({"id":7})")->id, 7);
  // Wake params need a non-empty string mac and nothing else. wait_wake params need a positive
  // integer id, so 0, -1 and a quoted number all fail.
  for (const char* bad : {R"({})", R"({"mac":""})", R"({"mac":1})", R"({"mac":"x","y":1})"}) {
    EXPECT_FALSE(DecodeWakeParams(bad).ok()) << bad;
  }
  for (const char* bad : {R"({})", R"({"id":0})", R"({"id":-1})", R"({"id":"7"})"}) {
    EXPECT_FALSE(DecodeWaitWakeParams(bad).ok()) << bad;
  }
  // Only a result carries a wake.
  Response e{"1", "1", "error", std::nullopt, std::nullopt, ErrorPayload{"x"}, WakeRecord{}};
  // An error response that also carries a wake fails the error shape check, even though its code
  // would otherwise pass.
  EXPECT_EQ(validateResponse(e, "1").Message(), "ipc: shape de error invalido");
}

// Each JSON is decoded first, so these rows exercise validateResponse alone against the expected
// id "1".
TEST(ValidateResponse, ShapeRulesFirstFailureWins) {
  auto parse = [](std::string_view json) {
    auto r = DecodeResponse(json);
    EXPECT_OK(r) << json;
    return r.ok() ? *r : Response{};
  };
  const std::string st =
      R"("status":{"state":"linked","diagnostics_enabled":false,)"
      R"("pairing_active":false,"revocation_pending":false,"network_subnets":[]})";
  // The rows show the order of the checks. Schema comes before type, since version "2" with a
  // nonsense type reports schema_mismatch. Id comes before shape, since an error with no id
  // reports the id mismatch. Then come the per-type shapes and the per-kind event rules, where a
  // code event needs user_code and verification_uri and no error_code.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"schema_version":"1","id":"1","type":"result",)" + st + "}", ""},
      {R"({"schema_version":"2","id":"9","type":"nonsense"})", "schema_mismatch"},
      {R"({"schema_version":"1","id":"2","type":"result",)" + st + "}",
       "ipc: id de resposta divergente"},
      {R"({"schema_version":"1","type":"error","error":{"code":"bad_request"}})",
       "ipc: id de resposta divergente"},
      {R"({"schema_version":"1","id":"1","type":"error","error":{"code":"x"}})", ""},
      {R"({"schema_version":"1","id":"1","type":"error","error":{"code":""}})",
       "ipc: shape de error invalido"},
      {R"({"schema_version":"1","id":"1","type":"error"})", "ipc: shape de error invalido"},
      {R"({"schema_version":"1","id":"1","type":"error","error":{"code":"x"},)" + st + "}",
       "ipc: shape de error invalido"},
      {R"({"schema_version":"1","id":"1","type":"event"})", "ipc: shape de event invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"approved"},)" + st + "}",
       "ipc: shape de event invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"code","user_code":"A","verification_uri":"u"}})",
       ""},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"code","user_code":"A"}})",
       "ipc: evento code invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"code","user_code":"A","verification_uri":"u","error_code":"e"}})",
       "ipc: evento code invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"error","error_code":"denied"}})",
       ""},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"error"}})",
       "ipc: evento error invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"approved"}})", ""},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"bootstrapped","user_code":"A"}})",
       "ipc: evento de lifecycle invalido"},
      {R"({"schema_version":"1","id":"1","type":"event","event":{"kind":"progress"}})",
       "ipc: kind de evento desconhecido"},
      {R"({"schema_version":"1","id":"1","type":"result"})", "ipc: shape de result invalido"},
      {R"({"schema_version":"1","id":"1","type":"result","error":{"code":"x"},)" + st + "}",
       "ipc: shape de result invalido"},
      {R"({"schema_version":"1","id":"1","type":"done"})", "ipc: tipo de resposta desconhecido"},
  };
  // An empty want means the response passes validation.
  for (const auto& c : cases) {
    Error err = validateResponse(parse(c.json), "1");
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
  // An empty schema version is also a mismatch, and its error carries the code, which FindCoded
  // finds in the chain.
  Error mismatch =
      validateResponse(parse(R"({"schema_version":"","id":"1","type":"result"})"), "1");
  EXPECT_EQ(base::FindCoded(mismatch).Code(), "schema_mismatch");
}

// CodeOf searches the error chain: wrapping with Errorf keeps a code reachable, Join is searched
// in order so the first coded member wins, and a plain error or an empty code gives
// internal_error.
TEST(CodeOf, FirstCodeInTheChainElseInternalError) {
  const Error plain = Error::New("boom");
  EXPECT_EQ(CodeOf(plain), "internal_error");
  EXPECT_EQ(CodeOf(CodedError("not_linked")), "not_linked");
  EXPECT_EQ(CodedError("not_linked").Message(), "not_linked");
  EXPECT_EQ(CodeOf(base::Errorf("linkmgr: falhou: {}", CodedError("session_active"))),
            "session_active");
  EXPECT_EQ(
      CodeOf(base::Join({plain, base::Errorf("x: {}", Error::Coded("network_error", "linkmgr")),
                         CodedError("second")})),
      "network_error");
  EXPECT_EQ(CodeOf(Error::Coded("")), "internal_error");
}

}  // namespace
}  // namespace quillmere::ipc
