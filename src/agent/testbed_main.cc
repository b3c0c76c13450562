// The test-only executable: the same program, with platform values taken from
// the environment so that tests can run it against a private state directory,
// socket, cloud, broker and bus. Never installed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/entry.h"
#include "agent/platform.h"
#include "base/linux_env.h"
#include "cloud/platform.h"
#include "config/systemd_creds_linux.h"
#include "ipc/platform.h"
#include "poweroff/poweroff.h"
#include "transport/platform.h"

namespace {

// An unset and an empty variable both give nullptr, so an empty value keeps the platform default.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "quillmere-agent-testbed: %s\n", msg.c_str());
  std::exit(1);
}

// Each variable overrides fields of a copy of the current platform, which is then set back; unset
// variables leave the defaults. main calls this before agent::Main.
void ApplyEnvironment() {
  using namespace quillmere;
  if (const char* dir = Env("QUILLMERE_STATE_DIR")) {
    agent::Platform p = agent::CurrentPlatform();
    p.stateDir = dir;
    agent::SetPlatform(p);
  }
  if (const char* key = Env("QUILLMERE_HOST_KEY_PATH")) {
    agent::Platform p = agent::CurrentPlatform();
    p.hostKeyPath = key;
    agent::SetPlatform(p);
  }
  if (const char* ms = Env("QUILLMERE_WAKE_CONFIRMATION_MS")) {
    char* end = nullptr;
    long n = std::strtol(ms, &end, 10);
    // "250" gives a 250 ms window; "250ms", "0" or a negative value ends the process.
    if (*end || n < 1) Die(std::string("bad QUILLMERE_WAKE_CONFIRMATION_MS ") + ms);
    agent::Platform p = agent::CurrentPlatform();
    p.wakeWindow = std::chrono::milliseconds(n);
    agent::SetPlatform(p);
  }
  if (const char* sock = Env("QUILLMERE_SOCKET")) {
    ipc::Platform p = ipc::CurrentPlatform();
    p.socket_path = sock;
    ipc::SetPlatform(p);
  }
  const char* api = Env("QUILLMERE_API_BASE");
  const char* ca = Env("QUILLMERE_CA_FILE");
  if (api || ca) {
    cloud::Platform p = cloud::CurrentPlatform();
    if (api) p.default_api_base = api;
    if (ca) p.extra_ca_file = ca;
    cloud::SetPlatform(p);
  }
  const char* root = Env("QUILLMERE_MQTT_ROOT_CA");
  const char* port = Env("QUILLMERE_MQTT_PORT");
  if (root || port) {
    transport::Platform p = transport::CurrentPlatform();
    if (root) {
      std::ifstream f(root);
      std::stringstream pem;
      pem << f.rdbuf();
      // The stream is checked after reading, so a missing or unreadable file ends the process
      // instead of leaving an empty CA.
      if (!f) Die(std::string("cannot read QUILLMERE_MQTT_ROOT_CA ") + root);
      p.root_ca_pem = pem.str();
    }
    if (port) {
      char* end = nullptr;
      long n = std::strtol(port, &end, 10);
      // Only ports 1 to 65535 with no trailing characters are accepted.
      if (*end || n < 1 || n > 65535) Die(std::string("bad QUILLMERE_MQTT_PORT ") + port);
      p.port = static_cast<int>(n);
    }
    transport::SetPlatform(p);
  }
  if (const char* bus = Env("QUILLMERE_DBUS_ADDRESS")) {
    // Kept for the whole process.
    static poweroff::ScopedPowerOffHooks hooks({poweroff::BusAt(bus), nullptr});
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  ApplyEnvironment();
  // linux_env is declared before env, which takes its address, so it is destroyed after env.
  base::LinuxEnv linux_env;
  config::SystemdCredsEnv env(&linux_env);
  return agent::Main(std::vector<std::string>(argv, argv + argc), env);
}
