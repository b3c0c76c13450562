// What the three pairing calls share: the endpoint URL, the exchange, and the
// error code of a refusal.
#include <curl/curl.h>

#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "pairing/internal.h"

namespace quillmere::pairing {

using base::Error;

namespace {

// The scheme of an absolute URL ("https" of "https://x"); empty when `url`
// does not start with one.
std::string_view SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return {};
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

}  // namespace

base::Result<std::string> joinURL(std::string_view base, std::string_view path) {
  std::string_view trimmed = base::TrimSpace(base);
  if (trimmed.empty()) return Error::New("api base vazio");

  std::string text(trimmed);
  // The scheme is judged first, by its RFC 3986 form, so that a base without
  // one (or with another) is named as such rather than as unparsable.
  std::string scheme = base::AsciiLower(SchemeOf(text));
  if (scheme != "https" && scheme != "http") return Error::New("api base deve usar http(s)");
  // libcurl would read "https:///x" as the host "x"; the authority must be
  // there and non-empty.
  std::string_view rest = std::string_view(text).substr(scheme.size() + 1);
  if (!rest.starts_with("//") || rest.size() == 2 ||
      std::string_view("/?#").find(rest[2]) != std::string_view::npos) {
    return Error::New("api base sem host");
  }

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error::New("api base invalido: curl_url indisponivel");
  CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (uc == CURLUE_NO_HOST) return Error::New("api base sem host");
  if (uc != CURLUE_OK) {
    return base::Errorf("api base invalido: {}", Error::New(curl_url_strerror(uc)));
  }
  char* host = nullptr;
  bool has_host = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  if (!has_host) return Error::New("api base sem host");

  while (!text.empty() && text.back() == '/') text.pop_back();
  text.append(path);
  return text;
}

base::Result<HttpResponse> doWithoutRedirects(const base::Context& ctx, const HttpClient& client,
                                              HttpRequest& req) {
  // HttpClient never follows a redirect; only the limit is ours to set.
  req.max_answer_bytes = kMaxAnswerBytes;
  return client.Do(ctx, req);
}

std::string parseErrorCode(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return "";
  std::string code;
  if (base::JsonObjectReader(*parsed, "error", false).String("error", code).Finish()) return "";
  return std::string(base::TrimSpace(code));
}

}  // namespace quillmere::pairing
