// HTTP answers from the cloud agent API as the client reads them: whatever
// the bytes and however the network splits them, the reader keeps within
// its limit and reaches the same verdict as when they come in one piece.
#include <algorithm>
#include <string>

#include "check.h"
#include "cloud/http_answer.h"
#include "cloud/http_client.h"
#include "input.h"

using namespace quillmere;

namespace {

struct Outcome {
  std::string error;
  bool done = false;
  cloud::HttpResponse resp;
};

Outcome Read(const std::string& wire, size_t limit, size_t step) {
  cloud::AnswerReader r(limit);
  Outcome out;
  for (size_t at = 0; at < wire.size() && !r.done(); at += step) {
    if (base::Error err = r.Feed(std::string_view(wire).substr(at, step))) {
      out.error = err.Message();
      return out;
    }
  }
  if (!r.done()) {
    if (base::Error err = r.End()) {
      out.error = err.Message();
      return out;
    }
  }
  out.done = r.done();
  FUZZ_CHECK(out.done);
  r.TakeInto(out.resp);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 1 picks the body limit, byte 2 how the bytes are split; the rest
  // is what the server sent before closing the connection.
  fuzz::Input in(data, size);
  static const size_t kLimits[] = {0, 1, 7, 64, cloud::kMaxAnswerBytes};
  size_t limit = kLimits[in.Byte() % 5];
  size_t step = std::max<size_t>(1, in.Byte() % 17);
  std::string wire = in.Rest();

  Outcome whole = Read(wire, limit, std::max<size_t>(wire.size(), 1));
  Outcome split = Read(wire, limit, step);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.done == split.done);
  if (!whole.done) return 0;
  FUZZ_CHECK(whole.resp.status == split.resp.status);
  FUZZ_CHECK(whole.resp.body == split.resp.body);
  FUZZ_CHECK(whole.resp.truncated == split.resp.truncated);
  FUZZ_CHECK(whole.resp.headers == split.resp.headers);
  FUZZ_CHECK(whole.resp.status >= 200 && whole.resp.status <= 999);
  FUZZ_CHECK(whole.resp.body.size() <= limit);
  return 0;
}
