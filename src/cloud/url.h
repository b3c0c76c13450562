// The http(s) URLs the cloud agent API is reached at, taken apart for one
// exchange. Only what an API base can sensibly hold is accepted: no user
// information, no bytes outside printable ASCII, no zone in an IPv6 literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::cloud {

// The scheme is neither http nor https (or there is none).
extern const base::Error ErrUrlScheme;
// The URL has no host: nothing between "//" and the path, or no "//".
extern const base::Error ErrUrlNoHost;

struct Url {
  std::string scheme;          // "http" or "https", lower case
  std::string host;            // as written; an IPv6 literal without its brackets
  bool hostIsAddress = false;  // an IP literal: no name lookup, no SNI
  uint16_t port = 0;           // the scheme's default when none is written
  std::string hostHeader;      // the Host header: host, and the port if not the default
  std::string target;          // path and query ("/" at least); the fragment is dropped
};

// Any other failure wraps neither sentinel and says what is wrong.
base::Result<Url> ParseUrl(std::string_view text);

}  // namespace quillmere::cloud
