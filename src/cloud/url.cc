/*
 * Splits an http or https URL into scheme, host, port, Host header and request target. The checks
 * run in a fixed order: scheme, then every byte, then the authority, the host form and the port.
 * The first failure is returned, and scheme and missing-host problems come back as the two shared
 * sentinels.
 */
#include "cloud/url.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace quillmere::cloud {

using base::Error;

const Error ErrUrlScheme = Error::New("esquema nao suportado");
const Error ErrUrlNoHost = Error::New("URL sem host");

namespace {

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 unreserved characters: all a host name is made of.
bool HostChar(char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

base::Result<Url> ParseUrl(std::string_view text) {
  Url url;
  size_t colon = text.find(':');
  // "localhost:8080" passes this test with the scheme "localhost" and is then rejected as
  // ErrUrlScheme, so a URL without "//" never reaches the host checks.
  if (colon == 0 || colon == std::string_view::npos || !Alpha(text[0])) return ErrUrlScheme;
  for (char c : text.substr(0, colon)) {
    if (!Alpha(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return ErrUrlScheme;
  }
  url.scheme = base::AsciiLower(text.substr(0, colon));
  uint16_t defaultPort;
  if (url.scheme == "https") {
    defaultPort = 443;
  } else if (url.scheme == "http") {
    defaultPort = 80;
  } else {
    return ErrUrlScheme;
  }
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return Error::New("caractere invalido na URL");
  }

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return ErrUrlNoHost;
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view after = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  if (authority.find('@') != std::string_view::npos) {
    return Error::New("credenciais na URL nao sao aceitas");
  }

  std::string_view host, port;
  // A zone such as "%eth0" inside the brackets passes the byte check but fails inet_pton.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("endereco IPv6 sem ']'");
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return Error::New("lixo depois do endereco IPv6");
      port = tail.substr(1);
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) {
      return Error::New("endereco IPv6 invalido");
    }
    url.hostIsAddress = true;
  } else {
    size_t pc = authority.find(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    for (char c : host) {
      if (!HostChar(c)) return Error::New("caractere invalido no host");
    }
    in_addr a4;
    url.hostIsAddress = inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
  }
  if (host.empty()) return ErrUrlNoHost;
  url.host = std::string(host);

  url.port = defaultPort;
  if (!port.empty()) {
    unsigned long n = 0;
    for (char c : port) {
      if (!Digit(c) || port.size() > 5) return Error::New("porta invalida");
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return Error::New("porta invalida");
    url.port = static_cast<uint16_t>(n);
  }
  // Named the way it was written, as a browser would; the port only when it
  // is not the scheme's own.
  url.hostHeader =
      url.hostIsAddress && authority.starts_with("[") ? "[" + url.host + "]" : url.host;
  if (url.port != defaultPort) url.hostHeader += ":" + std::to_string(url.port);

  // An empty remainder gives "/", and "?q" gives "/?q".
  std::string_view target = after.substr(0, after.find('#'));
  url.target = target.starts_with("/") ? std::string(target) : "/" + std::string(target);
  return url;
}

}  // namespace quillmere::cloud
