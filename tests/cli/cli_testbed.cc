// The command-line tool alone, for the tests: the control socket comes from
// QUILLMERE_SOCKET and the host-key tool from QUILLMERE_TEST_SYSTEMD_CREDS,
// when set.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/platform.h"
#include "ipc/platform.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  if (const char* s = std::getenv("QUILLMERE_SOCKET"); s && *s) ipc::SetPlatform({s});
  if (const char* c = std::getenv("QUILLMERE_TEST_SYSTEMD_CREDS"); c && *c) {
    cli::Platform p = cli::CurrentPlatform();
    p.systemd_creds = c;
    cli::SetPlatform(p);
  }
  return cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
