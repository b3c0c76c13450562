// What the three pairing calls share: the endpoint URL, the exchange, and the
// error code of a refusal.
#include "base/json.h"
#include "base/text.h"
#include "pairing/internal.h"
#include "cloud/url.h"

namespace quillmere::pairing {

using base::Error;

base::Result<std::string> joinURL(std::string_view base, std::string_view path) {
  std::string_view trimmed = base::TrimSpace(base);
  if (trimmed.empty()) return Error::New("api base vazio");

  std::string text(trimmed);
  auto url = cloud::ParseUrl(text);
  // The scheme is judged first, so that a base without one (or with
  // another) is named as such rather than as unparsable.
  if (!url.ok() && base::Is(url.error(), cloud::ErrUrlScheme)) {
    return Error::New("api base deve usar http(s)");
  }
  if (!url.ok() && base::Is(url.error(), cloud::ErrUrlNoHost)) return Error::New("api base sem host");
  if (!url.ok()) return base::Errorf("api base invalido: {}", url.error());

  while (!text.empty() && text.back() == '/') text.pop_back();
  text.append(path);
  return text;
}

base::Result<cloud::HttpResponse> doWithoutRedirects(const base::Context& ctx, const cloud::HttpClient& client,
                                              cloud::HttpRequest& req) {
  // HttpClient never follows a redirect; only the limit is ours to set.
  req.max_answer_bytes = cloud::kMaxAnswerBytes;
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
