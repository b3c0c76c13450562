// The command-line tool alone, for the tests: the control socket comes from
// QUILLMERE_SOCKET, the host-key tool from QUILLMERE_TEST_SYSTEMD_CREDS and
// the QR encoder library from QUILLMERE_TEST_QRENCODE, when set.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/platform.h"
#include "ipc/platform.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  if (const char* s = std::getenv("QUILLMERE_SOCKET"); s && *s) ipc::SetPlatform({s});
  cli::Platform p = cli::CurrentPlatform();
  if (const char* c = std::getenv("QUILLMERE_TEST_SYSTEMD_CREDS"); c && *c) p.systemd_creds = c;
  if (const char* q = std::getenv("QUILLMERE_TEST_QRENCODE"); q && *q) p.qrencode_library = q;
  cli::SetPlatform(p);
  return cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
