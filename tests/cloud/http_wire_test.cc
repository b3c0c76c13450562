// What the HTTP client reads and writes without a network: the URLs it
// accepts, answers as they arrive in pieces, and the cloud's Retry-After.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/agent_api.h"
#include "cloud/http_answer.h"
#include "cloud/http_client.h"
#include "cloud/http_date.h"
#include "cloud/url.h"
#include "support/ok.h"

namespace quillmere::cloud {
namespace {

// The host loses its brackets, and the port defaults by scheme: 443 for https, 80 for http, and
// also when the colon is followed by nothing. Host carries brackets for IPv6 and names the port
// only when it differs from the default. The target drops the fragment and becomes "/" when the
// path is empty, keeping any query, so "h?q" gives "/?q".
TEST(ParseUrl, Accepted) {
  struct Case {
    std::string url, host;
    bool address;
    int port;
    std::string hostHeader, target;
  } cases[] = {
      {"https://api.example.com", "api.example.com", false, 443, "api.example.com", "/"},
      {"HTTPS://API.example.com:443/v1/x?y=1#frag", "API.example.com", false, 443,
       "API.example.com", "/v1/x?y=1"},
      {"http://127.0.0.1:8080/prefix/", "127.0.0.1", true, 8080, "127.0.0.1:8080", "/prefix/"},
      {"http://h?q", "h", false, 80, "h", "/?q"},
      {"https://[::1]:8443/a", "::1", true, 8443, "[::1]:8443", "/a"},
      {"https://[2001:db8::7]/", "2001:db8::7", true, 443, "[2001:db8::7]", "/"},
      {"https://my_host.example:", "my_host.example", false, 443, "my_host.example", "/"},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_OK(u) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->hostIsAddress, c.address) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseUrl, Refused) {
  // kOther is a null pointer that stands for refusals matching neither sentinel.
  const base::Error* kOther = nullptr;
  struct Case {
    std::string url;
    const base::Error* sentinel;  // nullptr: neither, just invalid
  } cases[] = {
      {"ftp://h/", &ErrUrlScheme},
      {"file:///etc/passwd", &ErrUrlScheme},
      {"h.example/path", &ErrUrlScheme},
      {"1http://h", &ErrUrlScheme},
      {"https:h", &ErrUrlNoHost},
      {"https://", &ErrUrlNoHost},
      {"https:///path", &ErrUrlNoHost},
      {"https://:443/", &ErrUrlNoHost},
      {"https://user:pw@h/", kOther},
      {"https://exa mple.com", kOther},
      {"https://h/a\r\nX-Injected: 1", kOther},
      {"https://h\xc3\xa9.example/", kOther},
      {"https://h:0/", kOther},
      {"https://h:65536/", kOther},
      {"https://h:123456/", kOther},
      {"https://h:8x/", kOther},
      {"https://[::1/", kOther},
      {"https://[::1]x/", kOther},
      {"https://[fe80::1%25eth0]/", kOther},
      {"https://[not-v6]/", kOther},
      {"https://h%2e/", kOther},
  };
  for (const Case& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    // Each refusal must match its own sentinel and not the other one; kOther cases must match
    // neither.
    EXPECT_EQ(base::Is(u.error(), ErrUrlScheme), c.sentinel == &ErrUrlScheme) << c.url;
    EXPECT_EQ(base::Is(u.error(), ErrUrlNoHost), c.sentinel == &ErrUrlNoHost) << c.url;
  }
}

// Result of Feed: the first error from the reader, whether it finished an answer, and that answer.
struct Read {
  base::Error err;  // of Feed or End
  bool done = false;
  HttpResponse resp;
};

// Feeds `wire` in pieces of `step` bytes (the whole at once for 0), then
// the end of the connection when `close` and the answer is not done.
Read Feed(const std::string& wire, size_t limit, size_t step, bool close = true) {
  AnswerReader r(limit);
  Read out;
  size_t at = 0;
  while (at < wire.size() && !r.done()) {
    // With step 0 the whole wire goes into a single Feed call.
    size_t n = step == 0 ? wire.size() : std::min(step, wire.size() - at);
    out.err = r.Feed(std::string_view(wire).substr(at, n));
    // Returns at the first error, leaving done false and resp empty.
    if (out.err) return out;
    at += n;
  }
  // End reports the close. For a body that runs to the close it completes the answer; for a body
  // or header block cut short it gives the error.
  if (!r.done() && close) out.err = r.End();
  out.done = r.done();
  if (out.done) r.TakeInto(out.resp);
  return out;
}

// Content-Length reads exactly that many bytes and ignores the rest. Chunked, named in
// Transfer-Encoding in any case, wins over a length, and with neither the body runs to the close.
// A 204 has no body, and limit 0 reads none. A body past the limit keeps limit bytes and sets
// truncated: 8 announced with limit 5 gives "hello", truncated.
TEST(AnswerReader, FramingsAndLimits) {
  struct Case {
    const char* name;
    std::string wire;
    size_t limit;
    int status;
    std::string body;
    bool truncated;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 200, "hello", false},
      {"length, extra bytes after", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 100, 200,
       "he", false},
      {"length exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, 200,
       "hello", false},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhello", 5, 200,
       "hello", true},
      {"repeated equal lengths", "HTTP/1.1 201 Created\r\nContent-Length: 2, 2\r\n\r\nok", 100, 201,
       "ok", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: x\r\n\r\n",
       100, 200, "hello!", false},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       100, 200, "ok", false},
      {"chunked exactly the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5,
       200, "abcde", false},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n"
       "\r\n",
       5, 200, "abcde", true},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nuntil close", 100, 200,
       "until close", false},
      {"to the end, over the limit", "HTTP/1.1 200 OK\r\n\r\nuntil close", 5, 200, "until", true},
      {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 3\n\nnope", 100, 404, "nop",
       false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n",
       100, 302, "", false},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 100, 204, "",
       false},
      {"status only wanted", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnever read", 0, 200, "",
       false},
      {"reason may be absent", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 100, 503, "", false},
  };
  for (const Case& c : cases) {
    // Each case is fed whole, one byte at a time and seven bytes at a time, so the answer must not
    // depend on how the wire is split.
    for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      Read r = Feed(c.wire, c.limit, step);
      ASSERT_OK(r.err);
      ASSERT_TRUE(r.done);
      EXPECT_EQ(r.resp.status, c.status);
      EXPECT_EQ(std::string_view(r.resp.body), c.body);
      EXPECT_EQ(r.resp.truncated, c.truncated);
    }
  }
}

// Headers of interim answers are discarded. The final answer's header names match regardless of
// case, values are trimmed, and a folded continuation joins with one space, so "a" followed by "
// b" gives "a b".
TEST(AnswerReader, HeadersOfTheFinalAnswer) {
  Read r = Feed(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 429 Too Many Requests\r\nretry-after:  120 \r\nX-Folded: a\r\n b\r\n"
      "Content-Length: 0\r\n\r\n",
      100, 3);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.resp.Header("Retry-After"), "120");
  EXPECT_EQ(r.resp.Header("x-folded"), "a b");
  EXPECT_EQ(r.resp.Header("X-Interim"), "");
}

TEST(AnswerReader, WhatIsNotAnAnswer) {
  // 70 KiB in one header line, beyond the reader's line limit.
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string wire;
    std::string message;
  } cases[] = {
      {"nothing at all", "", "resposta vazia do servidor"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", "linha de status invalida na resposta"},
      {"HTTP/2 preface", "HTTP/2 200\r\n\r\n", "linha de status invalida na resposta"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "linha de status invalida na resposta"},
      {"switching protocols", "HTTP/1.1 101 Switching\r\n\r\n",
       "troca de protocolo inesperada na resposta"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
       "cabecalho invalido na resposta"},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx",
       "cabecalho invalido na resposta"},
      {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\nx",
       "Content-Length invalido na resposta"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "Content-Length invalido na resposta"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "tamanho de bloco invalido na resposta"},
      {"chunk size too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       "tamanho de bloco invalido na resposta"},
      {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
       "fim de bloco invalido na resposta"},
      {"endless line", "HTTP/1.1 200 OK\r\nX: " + big, "linha longa demais na resposta"},
      {"too many headers",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string h;
             // No single line is long here; 4000 short headers together exceed the header size
             // limit.
             for (int i = 0; i < 4000; ++i) h += "X-" + std::to_string(i) + ": padding-padding\r\n";
             return h;
           }(),
       "cabecalhos grandes demais na resposta"},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Le",
       "conexao encerrada antes do fim da resposta"},
      {"cut in a length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "conexao encerrada antes do fim da resposta"},
      {"cut in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "conexao encerrada antes do fim da resposta"},
      {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n",
       "conexao encerrada antes do fim da resposta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is fed whole with limit 1000 and must end not done, with exactly the message
    // given.
    Read r = Feed(c.wire, 1000, 0);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.err.Message(), c.message);
  }
}

// status() stays 0 through the 100 interim and a half-read status line. It reads 200 once the
// blank line ends the final headers, even with only 2 of the 4 body bytes in.
TEST(AnswerReader, StatusIsKnownOnceTheFinalHeadersAreIn) {
  AnswerReader r(100);
  EXPECT_EQ(r.status(), 0);
  ASSERT_OK(r.Feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2"));
  EXPECT_EQ(r.status(), 0);
  ASSERT_OK(r.Feed("00 OK\r\nContent-Length: 4\r\n"));
  ASSERT_OK(r.Feed("\r\nab"));
  EXPECT_EQ(r.status(), 200);
  EXPECT_FALSE(r.done());
}

// In these cases 429 and 503 with a header present, even an empty one, count as paced whatever the
// value. The wait is the integer number of seconds or the time until a date in one of the three
// forms; a date at or before now gives 0, and anything else gives nullopt.
TEST(RetryAfter, SecondsOrDateOnPacingStatusesOnly) {
  using std::chrono::seconds;
  // 2030-01-01T00:00:00Z
  const base::WallTime now = base::FromUnixSeconds(1'893'456'000);
  // The ceiling for a wait: oversized numbers and dates too far ahead give this value instead of
  // overflowing.
  const seconds longest(1'000'000'000);
  struct Case {
    int status;
    std::optional<std::string> header;
    bool paced;
    std::optional<seconds> want;
  } cases[] = {
      {429, "120", true, seconds(120)},
      {503, "0", true, seconds(0)},
      {429, "99999999999999999999", true, longest},
      // The three date forms.
      {503, "Tue, 01 Jan 2030 00:02:00 GMT", true, seconds(120)},
      {503, "Tuesday, 01-Jan-30 00:02:00 GMT", true, seconds(120)},
      {429, "Tue Jan  1 00:02:00 2030", true, seconds(120)},
      {429, "Tue Jan 01 00:02:00 2030", true, seconds(120)},
      {429, "Tue, 01 Jan 2030 00:00:00 GMT", true, seconds(0)},  // now
      {429, "Mon, 31 Dec 2029 23:00:00 GMT", true, seconds(0)},  // past
      {503, "Sunday, 06-Nov-94 08:49:37 GMT", true, seconds(0)},
      // A two-digit year 50 years ahead is ahead; 51 years ahead is past.
      {503, "Monday, 01-Jan-80 00:00:00 GMT", true, longest},
      {503, "Thursday, 01-Jan-81 00:00:00 GMT", true, seconds(0)},
      // Beyond what the clock holds: the longest wait, or none.
      {429, "Fri, 31 Dec 9999 23:59:59 GMT", true, longest},
      {503, "Fri Dec 31 23:59:59 9999", true, longest},
      {429, "Wed, 01 Jan 2262 00:00:00 GMT", true, longest},
      {429, "Sat, 01 Jan 1600 00:00:00 GMT", true, seconds(0)},
      {429, "Mon, 01 Jan 0001 00:00:00 GMT", true, seconds(0)},
      // Still the cloud saying "later", with no time that can be read.
      {429, "", true, std::nullopt},
      {429, "-5", true, std::nullopt},
      {429, "1.5", true, std::nullopt},
      {429, "120 s", true, std::nullopt},
      {503, "soon", true, std::nullopt},
      {503, "Tue, 01 Jan 2030 00:02:00 UTC", true, std::nullopt},
      {503, "Tue, 32 Jan 2030 00:02:00 GMT", true, std::nullopt},
      {503, "Tue, 01 Foo 2030 00:02:00 GMT", true, std::nullopt},
      {503, "Tue, 01 Jan 2030 24:00:00 GMT", true, std::nullopt},
      {503, "2030-01-01T00:02:00Z", true, std::nullopt},
      // Not a pacing status, or no header.
      {500, "120", false, std::nullopt},
      {200, "120", false, std::nullopt},
      {429, std::nullopt, false, std::nullopt},
  };
  // Two-digit years are read against now, 2030: "80" becomes 2080, 50 years ahead and capped at
  // longest, while "81" becomes 1981, in the past, so the wait is 0.
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    r.retry_after = c.header;
    // Labels each failure with its status and header, using "(none)" when there is no header.
    std::string what = std::to_string(c.status) + " " + c.header.value_or("(none)");
    EXPECT_EQ(Paced(r), c.paced) << what;
    EXPECT_EQ(RetryAfter(r, now), c.want) << what;
  }
}

// Each form read to the second, whatever the day name says; anything the
// grammar does not allow is refused.
TEST(HttpDate, ThreeFormsExactly) {
  // 2026-05-01T12:00:00Z
  const base::WallTime now = base::FromUnixSeconds(1'777'636'800);
  const base::WallTime nov6 = base::FromUnixSeconds(784'111'777);  // 1994-11-06T08:49:37Z
  // With now in 2026, the two-digit year 44 reads as 2044, not 1944.
  const base::WallTime nov6in2044 = base::FromUnixSeconds(2'362'034'977);
  struct Case {
    std::string text;
    std::optional<base::WallTime> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 06 08:49:37 1994", nov6},
      {"Sunday, 06-Nov-44 08:49:37 GMT", nov6in2044},
      {"Sun Nov  6 08:49:37 2044", nov6in2044},
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},                                  // wrong day name
      {"Sat, 31 Dec 2016 23:59:60 GMT", base::FromUnixSeconds(1'483'228'800)},  // leap second
      {"Fri, 31 Dec 9999 23:59:59 GMT", base::WallTime::max()},
      {"Sat, 01 Jan 1600 00:00:00 GMT", base::WallTime::min()},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"", std::nullopt},
  };
  // The day name is not checked against the date. Second 60 rolls into the next minute, so
  // 23:59:60 on 31 Dec 2016 gives the first second of 2017. Dates beyond the clock's range clamp
  // to WallTime max or min. Lowercase names, one-digit days in the first form, four-digit years in
  // the dashed form, extra spaces, trailing text and 29 Feb of a non-leap year are all refused.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHttpDate(c.text, now), c.want) << c.text;
  }
}

TEST(RetryAfter, TravelsInAnErrorThroughJoinsAndWraps) {
  using std::chrono::seconds;
  HttpRequest revoke = RevokeRequest("https://api.example", "ep", "uninstall", "thing", "u");
  // The message names the request's method and URL together with the wait in seconds.
  base::Error paced = RetryAfterError(revoke, seconds(300));
  // It names the endpoint that asked, not one every call shares.
  EXPECT_EQ(paced.Message(),
            "Post \"https://api.example/agent/uninstall\": nuvem pediu nova tentativa em 300s");
  base::Error refusal = base::Join({base::Error::Coded("cloud_revoke_http_429", "linkmgr"), paced});
  // RetryAfterOf finds the wait through both a Join and an Errorf wrap, while FindCoded still
  // finds the coded refusal, so the retry hint does not hide the code.
  EXPECT_EQ(RetryAfterOf(base::Errorf("retry: {}", refusal)), seconds(300));
  // The code a caller reports is still the refusal's.
  EXPECT_EQ(base::FindCoded(refusal).Code(), "cloud_revoke_http_429");
  // A plain error, even one whose text mentions 429, carries no wait, and neither does an empty
  // Error.
  EXPECT_EQ(RetryAfterOf(base::Error::New("HTTP 429")), std::nullopt);
  EXPECT_EQ(RetryAfterOf(base::Error()), std::nullopt);
}

}  // namespace
}  // namespace quillmere::cloud
