#include "cloud/agent_api.h"

#include "base/json.h"
#include "base/text.h"
#include "cloud/url.h"

namespace quillmere::cloud {

using base::Error;

std::string JoinUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

base::Result<std::string> EndpointUrl(std::string_view base, std::string_view path) {
  std::string_view trimmed = base::TrimSpace(base);
  if (trimmed.empty()) return Error::New("api base vazio");

  auto url = ParseUrl(trimmed);
  // The scheme is judged first, so that a base without one (or with
  // another) is named as such rather than as unparsable.
  if (!url.ok() && base::Is(url.error(), ErrUrlScheme)) {
    return Error::New("api base deve usar http(s)");
  }
  if (!url.ok() && base::Is(url.error(), ErrUrlNoHost)) return Error::New("api base sem host");
  if (!url.ok()) return base::Errorf("api base invalido: {}", url.error());
  return JoinUrl(trimmed, path);
}

std::string RefusalCode(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return "";
  std::string code;
  if (base::JsonObjectReader(*parsed, "error", false).String("error", code).Finish()) return "";
  return std::string(base::TrimSpace(code));
}

}  // namespace quillmere::cloud
