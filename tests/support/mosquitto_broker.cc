#include "support/mosquitto_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace quillmere::testing {

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("FreeLoopbackPort: bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

LineProcess::LineProcess(std::vector<std::string> argv, int stop_signal)
    : stop_signal_(stop_signal) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A test that dies must not leave its broker or clients behind.
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* envp[] = {nullptr};
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
}

LineProcess::~LineProcess() { Stop(); }

void LineProcess::ReadLoop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(buf.substr(0, pos));
      buf.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> LineProcess::WaitLine(const std::string& needle,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.find(needle) != std::string::npos) return line;
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) {
      return std::nullopt;
    }
  }
}

void LineProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void LineProcess::Stop() {
  if (pid_ > 0) {
    // mosquitto loses a SIGTERM that arrives just as its loop starts; give
    // the signal a few seconds, then kill.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, stop_signal_);
    kill(pid_, SIGCONT);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (poll(&p, 1, 5000) == 0) kill(pid_, SIGKILL);
      close(pidfd);
    }
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

int LineProcess::Wait() {
  int status = -1;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return status;
}

// mosquitto_sub can deadlock in its own SIGTERM handler; a client needs no
// goodbye anyway.
BrokerSubscriber::BrokerSubscriber(std::vector<std::string> argv)
    : proc_(std::move(argv), SIGKILL) {}

bool BrokerSubscriber::WaitReady(std::chrono::milliseconds timeout) {
  return proc_.WaitLine("Subscribed (mid:", timeout).has_value();
}

std::optional<std::string> BrokerSubscriber::Next(std::chrono::milliseconds timeout) {
  auto line = proc_.WaitLine("MSG\t", timeout);
  if (!line) return std::nullopt;
  return line->substr(line->find("MSG\t") + 4);
}

MosquittoBroker::MosquittoBroker(TestCA& ca, std::vector<std::string> names,
                                 const std::string& extra_config, std::vector<std::string> wrapper)
    : host_(names.at(0)),
      ca_file_(ca.ca_file()),
      cert_(ca.Issue(names)),
      wrapper_(std::move(wrapper)) {
  chmod(dir_.path().c_str(), 0755);
  port_ = FreeLoopbackPort();
  config_file_ = dir_ / "mosquitto.conf";
  std::ofstream(config_file_) << "per_listener_settings false\n"
                              << "allow_anonymous true\n"
                              << "persistence false\n"
                              << "user root\n"
                              << "log_dest stderr\n"
                              << "log_type error\nlog_type warning\n"
                              << "log_type notice\nlog_type information\n"
                              << "listener " << port_ << " 127.0.0.1\n"
                              << "certfile " << cert_.cert_file << "\n"
                              << "keyfile " << cert_.key_file << "\n"
                              << extra_config;
  Start();
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

void MosquittoBroker::Start() {
  if (proc_) return;
  proc_ =
      std::make_unique<LineProcess>(Wrapped({"/usr/sbin/mosquitto", "-c", config_file_}), SIGTERM);
  if (!proc_->WaitLine(" running", std::chrono::seconds(10))) {
    proc_.reset();
    throw std::runtime_error("mosquitto did not start");
  }
}

void MosquittoBroker::Stop() { proc_.reset(); }

void MosquittoBroker::Pause() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (proc_) proc_->Signal(SIGCONT);
}

std::optional<std::string> MosquittoBroker::WaitLog(const std::string& needle,
                                                    std::chrono::milliseconds timeout) {
  if (!proc_) return std::nullopt;
  return proc_->WaitLine(needle, timeout);
}

std::unique_ptr<BrokerSubscriber> MosquittoBroker::Subscribe(const std::string& topic) {
  // Line-buffered so that the acknowledgement and each message arrive at once.
  auto sub = std::make_unique<BrokerSubscriber>(Wrapped(
      {"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-d", "-h", host_, "-p",
       std::to_string(port_), "--cafile", ca_file_, "-q", "1", "-t", topic, "-F", "MSG\\t%p"}));
  if (!sub->WaitReady(std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto_sub did not subscribe to " + topic);
  }
  return sub;
}

bool MosquittoBroker::Publish(const std::string& topic, const std::string& payload) {
  // A paused broker would keep mosquitto_pub waiting for ever.
  LineProcess pub(
      Wrapped({"/usr/bin/timeout", "10", "/usr/bin/mosquitto_pub", "-h", host_, "-p",
               std::to_string(port_), "--cafile", ca_file_, "-q", "1", "-t", topic, "-m", payload}),
      SIGKILL);
  int status = pub.Wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillmere::testing
