/*
 * Builds the benchmark rig: two network namespaces joined by a veth pair, a fake logind, a
 * Mosquitto broker and a fake cloud inside the host namespace, and a datagram catcher on port 9
 * inside the LAN namespace. `Spawn`, `Reap` and `TimeRun` start and wait for processes. `Child`
 * adds a reader thread that stamps each output line with its arrival time, so `WaitLine` can time
 * events in the daemon's log. `StartDaemon` and `Cli` run the testbed binary with environments
 * that point at the fakes, and `SignedWake` and `SignedShutdown` sign commands with the same key
 * the bootstrap answer hands the daemon.
 */
#include "rig.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "support/process.h"

namespace quillmere::bench {

using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int nsfd = -1;
  if (!opts.netns.empty()) {
    nsfd = open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) throw std::runtime_error("cannot open network namespace " + opts.netns);
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Recorded before `fork` so that the child can tell whether its parent died before
  // `PR_SET_PDEATHSIG` took effect.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, the death signal would never arrive, so the child exits at
    // once.
    if (getppid() != parent) _exit(127);
    // Its own process group, so that stopping it reaches a profiler's
    // child too.
    setpgid(0, 0);
    // A child that cannot join the namespace exits with 126 instead of running in the wrong
    // network.
    if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    int out = opts.out_fd >= 0 ? opts.out_fd : devnull;
    // stdin always comes from /dev/null. Output goes to `out_fd`, or is discarded when none is
    // given.
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    // `execve` does no PATH search, so `argv[0]` must be a path to the binary.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (nsfd >= 0) close(nsfd);
  close(devnull);
  // The descriptors are closed before this throw, so a failed fork leaks neither of them.
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int Reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A process killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Clock::duration TimeRun(const std::vector<std::string>& argv, const SpawnOptions& opts,
                        int* status) {
  // The time covers fork, exec and the whole run until the process is reaped.
  auto start = Clock::now();
  int st = Reap(Spawn(argv, opts));
  auto took = Clock::now() - start;
  if (status) *status = st;
  return took;
}

Child::Child(const std::vector<std::string>& argv, SpawnOptions opts) {
  int fds[2];
  // Both ends are close-on-exec. `dup2` in the child puts the write end on stdout and stderr
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  opts.out_fd = fds[1];
  started_ = Clock::now();
  try {
    pid_ = Spawn(argv, opts);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent drops its write end, so `read` returns 0 once the child and every process that
  // inherited the pipe have exited.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Every line completed by one `read` gets that read's timestamp.
      auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(buf.substr(0, pos), now);
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    // Setting `eof_` wakes any `WaitLine` caller, which then stops waiting instead of running to
    // its timeout.
    cv_.notify_all();
  });
}

Child::~Child() {
  if (pid_ > 0) {
    // The negative pid signals the whole process group that `Spawn` created, so a wrapper's child
    // dies too.
    kill(-pid_, SIGKILL);
    Reap(pid_);
  }
  if (reader_.joinable()) reader_.join();
}

std::optional<Clock::time_point> Child::WaitLine(const std::string& needle,
                                                 std::chrono::milliseconds timeout,
                                                 Clock::time_point since) {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> at;
  auto find = [&] {
    for (const auto& [line, t] : lines_) {
      // Lines stamped before `since` are skipped, so one run can wait for a later occurrence of
      // the same text.
      if (t >= since && line.find(needle) != std::string::npos) {
        at = t;
        return true;
      }
    }
    // At end of output the wait ends early; `at` stays empty unless a line matched.
    return eof_;
  };
  cv_.wait_for(lock, timeout, find);
  return at;
}

std::string Child::Output() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l.first + "\n";
  return out;
}

int Child::Stop() {
  if (pid_ <= 0) return -1;
  // The pidfd is only used to wait for exit with a timeout. If it cannot be opened, the call below
  // blocks until the child exits.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(-pid_, SIGTERM);
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // Gives the process group 20 s after SIGTERM before killing it.
    if (poll(&p, 1, 20000) == 0) kill(-pid_, SIGKILL);
    close(pidfd);
  }
  int st = Reap(pid_);
  // Clearing `pid_` keeps the destructor from signalling a pid that has already been reaped.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return st;
}

Rig::Rig() {
  state_ = dir_ / "state";
  socket_ = dir_ / "run/agent.sock";
  hostKey_ = dir_ / "credential.secret";
  std::string why;
  host_ = testing::NetNamespace::Create(&why);
  // The second namespace is created only when the first one succeeded, and `why` keeps the first
  // failure.
  if (host_) lan_ = testing::NetNamespace::Create(&why);
  if (!host_ || !lan_) throw std::runtime_error("network namespaces unavailable: " + why);
  std::string veth =
      testing::ConnectVeth(*host_, "lan0", "10.77.0.1/24", *lan_, "peer0", "10.77.0.2/24");
  if (!veth.empty()) throw std::runtime_error("veth: " + veth);
  logind_ = testing::DbusLogind::Start(&why);
  if (!logind_) throw std::runtime_error("no stand-in logind: " + why);
  // The broker runs through `ip netns exec` inside the host namespace, with a certificate issued
  // for localhost.
  broker_ = std::make_unique<testing::MosquittoBroker>(
      ca_, std::vector<std::string>{"localhost"}, "",
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", host_->name()});
  // Built inside `host_->Run` so the cloud is set up from the host namespace, where the daemon
  // also runs.
  host_->Run([&] { cloud_ = std::make_unique<testing::FakeCloud>(ca_); });
  lan_->Run([&] { peer_ = std::make_unique<testing::DatagramCatcher>("0.0.0.0", 9); });
  // The contents do not matter; the daemon only gets this file's path.
  std::ofstream(hostKey_) << "present";
  using testing::FakeAnswer;
  cloud_->Route("/agent/pairing/device-code",
                FakeAnswer::Json(201, R"({"device_code":"dev-1","user_code":"WXYZ-1234",)"
                                      R"("verification_uri":"https://portal.example.test/a",)"
                                      R"("expires_in":300,"interval":5})"));
  cloud_->Route("/agent/pairing/token",
                FakeAnswer::Json(200, R"({"bootstrap_token":"boot-1","token_type":"bootstrap"})"));
  // Constructs with this default token expiry.
  RouteBootstrap(4102444800);
}

void Rig::RouteBootstrap(int64_t tokenExpiresAt) {
  // The signing key in this answer is `kKey`, the same key `Signed` uses, so the daemon accepts
  // the rig's commands.
  cloud_->Route(
      "/agent/bootstrap",
      testing::FakeAnswer::Json(
          200, fmt::format(R"({{"iot_endpoint":"localhost","thing_name":"{}",)"
                           R"("iot_token":"iot-bench","command_signing_key":"{}",)"
                           R"("iot_token_expires_at":{},"uninstall_token":"uninstall-bench",)"
                           R"("endpoint_id":"ep-bench"}})",
                           kThing, kKey, tokenExpiresAt)));
}

Rig::~Rig() {
  if (cloud_) cloud_->Stop();
}

std::string Rig::Testbed() const { return testing::BuildDir() + "/quillmere-agent-testbed"; }

std::map<std::string, std::string> Rig::CliEnv() const {
  // The CLI and the daemon get the same socket path, which is how `Cli` reaches a running daemon.
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"LANG", "en_US.UTF-8"},
          {"QUILLMERE_SOCKET", socket_}};
}

std::map<std::string, std::string> Rig::DaemonEnv() const {
  auto env = CliEnv();
  env["INVOCATION_ID"] = "bench";
  env["QUILLMERE_STATE_DIR"] = state_;
  env["QUILLMERE_API_BASE"] = cloud_->base_url();
  env["QUILLMERE_CA_FILE"] = ca_.ca_file();
  env["QUILLMERE_MQTT_ROOT_CA"] = ca_.ca_file();
  env["QUILLMERE_MQTT_PORT"] = std::to_string(broker_->port());
  env["QUILLMERE_DBUS_ADDRESS"] = logind_->address();
  env["QUILLMERE_HOST_KEY_PATH"] = hostKey_;
  return env;
}

std::unique_ptr<Child> Rig::StartDaemon() {
  SpawnOptions o;
  o.env = DaemonEnv();
  o.netns = host_->name();
  std::vector<std::string> argv = wrapper_;
  argv.push_back(Testbed());
  auto d = std::make_unique<Child>(argv, o);
  // A wrapper gets 60 s instead of 10 s to reach the socket-ready line. On timeout the captured
  // output goes into the error.
  if (!d->WaitLine(kSocketReady, wrapper_.empty() ? 10s : 60s)) {
    throw std::runtime_error("daemon did not open its socket:\n" + d->Output());
  }
  return d;
}

void Rig::Link() { Cli({"link"}); }

void Rig::Cli(std::vector<std::string> args, std::string input) {
  testing::ProcessOptions o;
  o.env = CliEnv();
  o.timeout = 60s;
  if (!input.empty()) o.input = std::move(input);
  std::string what = args.empty() ? "" : args[0];
  args.insert(args.begin(), Testbed());
  // No namespace is set here, so the CLI runs in the calling process's network namespace.
  auto r = testing::RunProcess(args, o);
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

namespace {

std::string Signed(const std::string& action, const std::string& id, const std::string& endpoint,
                   const std::string& mac) {
  // Commands expire 60 s after they are built, by the wall clock.
  int64_t expires = base::UnixSeconds(std::chrono::system_clock::now()) + 60;
  std::string target = mac.empty() ? "" : fmt::format(R"("target_mac":"{}",)", mac);
  // The signed text lists its keys in alphabetical order and has no `sig`. `target_mac` is
  // included only when a MAC is given.
  std::string canonical =
      fmt::format(R"({{"action":"{}","command_id":"{}","endpoint_id":"{}","expires_at":{},)"
                  R"({}"thing_name":"{}"}})",
                  action, id, endpoint, expires, target, Rig::kThing);
  std::string sig = base::HexEncode(base::HmacSha256(Rig::kKey, canonical));
  // The sent JSON puts `target_mac` before `expires_at`, in a different key order from the signed
  // text.
  return fmt::format(R"({{"action":"{}","command_id":"{}","endpoint_id":"{}",{})"
                     R"("expires_at":{},"thing_name":"{}","sig":"{}"}})",
                     action, id, endpoint, target, expires, Rig::kThing, sig);
}

}  // namespace

std::string Rig::SignedWake(const std::string& id, const std::string& mac) const {
  // Addressed to `ep-other`, not to the `ep-bench` endpoint the bootstrap answer assigns the
  // daemon.
  return Signed("wake", id, "ep-other", mac);
}

std::string Rig::SignedShutdown(const std::string& id) const {
  // Addressed to `ep-bench`, the daemon's own endpoint from the bootstrap answer, and carries no
  // MAC.
  return Signed("shutdown", id, "ep-bench", "");
}

}  // namespace quillmere::bench
