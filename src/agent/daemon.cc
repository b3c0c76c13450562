#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "agent/entry.h"
#include "agent/notify.h"
#include "agent/operations.h"
#include "agent/platform.h"
#include "agent/runtime.h"
#include "agent/service_linux.h"
#include "base/link_state.h"
#include "base/text.h"
#include "config/store_linux.h"
#include "ipc/platform.h"
#include "ipc/server_linux.h"
#include "settings/settings.h"

namespace quillmere::agent {

namespace {

// Blocks SIGTERM and SIGINT for every thread started after this and waits
// for them on a thread of its own, so that the main task can wait for a
// signal and the quiesce request alike.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      received_.Fire();
    });
  }
  ~StopSignals() {
    // After a signal the waiter may still be inside Fire, which must not
    // outlive the Signal; before one it would wait forever, and ends with
    // the process.
    if (received_.Fired()) {
      waiter_.join();
    } else {
      waiter_.detach();
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  const base::Signal& received() const { return received_; }

 private:
  sigset_t set_;
  base::Signal received_;
  std::thread waiter_;
};

}  // namespace

void runDaemon(base::Env& env) {
  base::JournaldLogger log;
  if (geteuid() != 0) {
    log.Error("o daemon precisa rodar como root (EUID 0)");
    std::exit(1);
  }
  // The daemon holds the binding's secrets in memory: no core dump of it,
  // and no other process of the same user reads its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // One heap for every thread. Left alone, the allocator gives each new
  // thread (one per control connection, one per session) an arena of its
  // own until there are eight per core, and keeps them all: a daemon that
  // lives for months would grow with every link and unlink it served. Its
  // threads seldom allocate at the same moment, so one arena costs nothing.
  mallopt(M_ARENA_MAX, 1);
  const Platform& platform = CurrentPlatform();
  // This platform finds wake targets among the relay candidates, and reads
  // the settings beside the binding.
  static ScopedOperations platformOps(
      {linuxRelaySubnets, nullptr,
       [path = platform.settingsPath()] { return settings::Load(path); }, nullptr});
  // Signals are blocked before any other thread exists so that none of them
  // takes a stop signal by default action.
  StopSignals signals;

  agent a(log);
  a.wakeWindow = platform.wakeWindow;
  a.enableWakeConfirmation();
  auto store = std::make_shared<config::LinuxStore>(&env, platform.stateDir);
  if (base::Error err = store->Open()) {
    log.Error("Diretorio de estado recusado; o daemon nao inicia: " + base::OneLine(err));
    std::exit(1);
  }

  config::StartUp start = store->RecoverAndLoad();
  bool recoveryFailed = false;
  bool unlinkPending = false;
  if (const base::Error& err = start.recovery) {
    log.Error(
        "Transacao de credencial interrompida nao pôde ser recuperada; vinculo tratado como "
        "invalido: " +
        base::OneLine(err));
    recoveryFailed = true;
    unlinkPending = base::Is(err, config::ErrUnlinkOutcomePending) ||
                    base::Is(err, config::ErrConfirmedUnlinkRecoveryPending);
  }

  config::LoadResult& loaded = start.loaded;
  if (loaded.err) {
    if (base::Is(loaded.err, config::ErrGenerationMismatch) ||
        base::Is(loaded.err, config::ErrCredentialInvalid)) {
      log.Warning(
          "Credential local inconsistente ou invalido; vinculo tratado como invalido e MQTT "
          "bloqueado: " +
          base::OneLine(loaded.err));
    } else {
      log.Error("Falha ao carregar estado local: " + base::OneLine(loaded.err));
      std::exit(1);
    }
  }
  if (loaded.noLocalState)
    log.Info("Sem estado local; daemon dormente aguardando vinculo pela CLI");
  if (recoveryFailed && loaded.config) {
    loaded.config->BindingInvalid = true;
    if (unlinkPending) loaded.config->UnlinkIntentArmed = true;
  }
  a.setRuntimeBinding(loaded.config,
                      loaded.config ? loaded.config->CommandSigningKey.Clone() : base::Secret());
  a.startedAt = a.now();

  std::unique_ptr<linuxLinkService> svc = newLinuxLinkService(env, a, store);

  auto [root, cancelRoot] = base::WithCancel(base::Context::Background());
  base::Signal serverFinished;
  std::thread server([&, root = root] {
    pipeLogger plog(log);
    base::Error err = ipc::listenAndServeUnixSocketControlled(
        root, *svc->handler, &plog, ipc::CurrentPlatform().socket_path, svc->quiesceControl,
        [] { NotifyReady(); });
    if (err && !root.Done()) {
      log.Warning("Servidor de socket local encerrou: " + err.Message());
      // The daemon goes on without its socket (the cloud side still
      // works); a manager never told that it started would kill it at the
      // start time-out and start it again, over and over.
      NotifyReady();
    }
    serverFinished.Fire();
  });
  std::thread retry([&, root = root] { retryPendingRevokeLoop(root, *svc->manager); });

  switch (svc->manager->State()) {
    case base::LinkState::kLinked: {
      svc->transport->ConnectAtStartup();
      config::Config c = svc->manager->Config();
      log.Info("Quillmere Agent iniciado; conectando ao IoT Core endpoint=" +
               base::Quote(c.IotEndpoint) + " thing_name=" + base::Quote(c.ThingName));
      NotifyStatus(kStatusConnecting);
      break;
    }
    case base::LinkState::kInvalid:
      log.Warning(
          "Quillmere Agent em estado invalido: MQTT bloqueado; consulte 'quillmere-agent status' "
          "e preserve o estado local para recuperacao");
      NotifyStatus(kStatusInvalid);
      break;
    case base::LinkState::kUnlinked:
    case base::LinkState::kPairing:  // no session runs before the server starts
      log.Info(
          "Quillmere Agent dormente: aguardando vinculo pela CLI (nenhuma credencial encontrada)");
      NotifyStatus(kStatusDormant);
      break;
  }

  // The first of a stop signal and the quiesce request.
  base::Signal either;
  base::Registration onSignal = signals.received().context().OnDone([&] { either.Fire(); });
  base::Registration onQuiesce = svc->quiesced.context().OnDone([&] { either.Fire(); });
  either.context().Wait();

  if (signals.received().Fired()) {
    log.Info("Quillmere Agent encerrando");
    NotifyStopping();
    cancelRoot();
    // Probes end at once; a wake's wait on the control channel sees the
    // record as it stands.
    a.wakeTracker()->Stop();
    svc->transport->Disconnect();
    NotifyStatus(kStatusStopping);
    serverFinished.context().Wait();
    server.join();
    retry.join();
    return;
  }
  cancelRoot();
  serverFinished.context().Wait();
  log.Info("Reiniciando uma unica vez para atualizar a visao da chave host (ALU-D-023)");
  NotifyStatus(kStatusRestarting);
  NotifyStopping();
  // Leave at once: the broker sees the session drop, and the service
  // manager starts us again with a fresh view of the host key.
  std::_Exit(1);
}

}  // namespace quillmere::agent
