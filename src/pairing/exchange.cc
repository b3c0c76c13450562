// What the three pairing calls share: the exchange.
#include "pairing/internal.h"

namespace quillmere::pairing {

base::Result<cloud::HttpResponse> doWithoutRedirects(const base::Context& ctx,
                                                     const cloud::HttpClient& client,
                                                     cloud::HttpRequest& req) {
  // HttpClient never follows a redirect; only the limit is ours to set.
  req.max_answer_bytes = cloud::kMaxAnswerBytes;
  return client.Do(ctx, req);
}

}  // namespace quillmere::pairing
