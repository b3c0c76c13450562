#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/entry.h"
#include "base/logger.h"

namespace quillmere::agent {

void runDaemon() {
  base::JournaldLogger log;
  if (geteuid() != 0) {
    log.Error("o daemon precisa rodar como root (EUID 0)");
    std::exit(1);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log.Info("Quillmere Agent dormente: aguardando vinculo pela CLI (nenhuma credencial encontrada)");
  int sig = 0;
  sigwait(&set, &sig);
  log.Info("Quillmere Agent encerrando");
}

}  // namespace quillmere::agent
