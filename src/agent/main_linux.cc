/*
 * Entry point: layers systemd credentials over the Linux environment and returns agent::Main's
 * status.
 */
#include <string>
#include <vector>

#include "agent/entry.h"
#include "base/linux_env.h"
#include "config/systemd_creds_linux.h"

int main(int argc, char** argv) {
  using namespace quillmere;
  base::LinuxEnv linux_env;
  config::SystemdCredsEnv env(&linux_env);
  return agent::Main(std::vector<std::string>(argv, argv + argc), env);
}
