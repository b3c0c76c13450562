// The cloud agent API as it goes over the wire: where each endpoint is, what
// its request carries (headers, body, how much of the answer is read) and how
// the answer that means success is decoded. What a failure means to the
// caller (retried, never sent, ambiguous) is the caller's to judge.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::cloud {

// The one way an endpoint URL is made: `base` without its trailing "/"s, then
// `path`. The base is taken as it is; EndpointUrl checks it first.
std::string JoinUrl(std::string_view base, std::string_view path);

// JoinUrl of the trimmed `base`, which must be an http(s) URL with a host.
base::Result<std::string> EndpointUrl(std::string_view base, std::string_view path);

// The trimmed string member "error" of a refusal's JSON object; empty when
// the body is no such object.
std::string RefusalCode(std::string_view body);

}  // namespace quillmere::cloud
