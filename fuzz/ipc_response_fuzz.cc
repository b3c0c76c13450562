// Response lines as the command-line tool reads them from the daemon: the
// line reader, decoding and shape checks of readResponseStream, and each
// line on its own through the decoder with a stable re-encoding.
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "check.h"
#include "ipc/client_linux.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"

using namespace quillmere;

namespace {

// Decodes one line; lines that fail to decode are dropped. For the rest it encodes once and
// requires a second decode and encode to give the same bytes, with status, event, error and
// validity for id "1" unchanged. The raw line is never compared, so lines that differ only in form
// from the encoder's output still pass.
void CheckLine(std::string_view line) {
  auto r = ipc::DecodeResponse(line);
  if (!r.ok()) return;
  (void)ipc::validateResponse(*r, "1");
  std::string encoded = ipc::EncodeResponse(*r);
  auto again = ipc::DecodeResponse(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(ipc::EncodeResponse(*again) == encoded);
  FUZZ_CHECK(again->status == r->status && again->event == r->event && again->error == r->error);
  FUZZ_CHECK(static_cast<bool>(ipc::validateResponse(*again, "1")) ==
             static_cast<bool>(ipc::validateResponse(*r, "1")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one memfd serves every input in the process. Each run truncates it, writes at
  // offset 0 so no tail of a longer earlier input survives, and rewinds, because pwrite leaves the
  // offset where the last reader stopped.
  static const int fd = memfd_create("responses", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);

  ipc::LineReader reader(fd);
  size_t events = 0;
  auto r = ipc::readResponseStream(base::Context::Background(), reader, "1",
                                   [&](const ipc::EventPayload&) { ++events; });
  // A stream that ends successfully must end in a result or error response valid for id "1".
  // Events are only counted.
  if (r.ok()) {
    FUZZ_CHECK(r->type == ipc::ResponseResult || r->type == ipc::ResponseError);
    FUZZ_CHECK(ipc::validateResponse(*r, "1").ok());
  }

  // Each newline-separated piece is checked on its own. For example, "a\nb" checks "a" and "b",
  // and "a\n" checks only "a", because the loop stops once rest is empty.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    CheckLine(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return 0;
}
