/*
 * Runs a mosquitto broker as a LineProcess with a generated TLS configuration, and drives
 * mosquitto_sub and mosquitto_pub as further LineProcesses. The port is chosen once in the
 * constructor and written into the config, so Stop and Start reuse it. Every command goes through
 * Wrapped, which puts the wrapper argv in front. Payload files live in the broker's temporary
 * directory and are removed after each publish.
 */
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

#include <atomic>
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
  // Binding port 0 (sin_port left zero) lets the kernel pick a free port, which getsockname reads
  // back; closing the socket frees it again, so another process could take it before it is used.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("FreeLoopbackPort: bind failed");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// mosquitto_sub can deadlock in its own SIGTERM handler; a client needs no
// goodbye anyway.
BrokerSubscriber::BrokerSubscriber(std::vector<std::string> argv)
    : proc_(std::move(argv), SIGKILL) {}

bool BrokerSubscriber::WaitReady(std::chrono::milliseconds timeout) {
  // mosquitto_sub -d prints this once the broker acknowledges the subscription.
  return proc_.WaitLine("Subscribed (mid:", timeout).has_value();
}

std::optional<std::string> BrokerSubscriber::Next(std::chrono::milliseconds timeout) {
  auto line = proc_.WaitLine("MSG\t", timeout);
  if (!line) return std::nullopt;
  // A message line reads "MSG<tab>payload", so skipping the four prefix bytes of "MSG\thello"
  // leaves "hello".
  return line->substr(line->find("MSG\t") + 4);
}

MosquittoBroker::MosquittoBroker(TestCA& ca, std::vector<std::string> names,
                                 const std::string& extra_config, std::vector<std::string> wrapper)
    : host_(names.at(0)),
      ca_file_(ca.ca_file()),
      cert_(ca.Issue(names)),
      wrapper_(std::move(wrapper)) {
  // Opens the temporary directory to reading and traversal by every user (0755); the config and
  // payload files are written there.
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
  // A broker that is already running is left alone, so Start does nothing until Stop.
  if (proc_) return;
  proc_ =
      std::make_unique<LineProcess>(Wrapped({"/usr/sbin/mosquitto", "-c", config_file_}), SIGTERM);
  // mosquitto logs a line containing " running" once started; waiting for it means the listener is
  // up before the caller connects.
  if (!proc_->WaitLine(" running", std::chrono::seconds(10))) {
    proc_.reset();
    throw std::runtime_error("mosquitto did not start");
  }
}

// Destroying the LineProcess sends SIGTERM and reaps the broker.
void MosquittoBroker::Stop() { proc_.reset(); }

void MosquittoBroker::Pause() {
  // Without a running broker, Pause and Resume do nothing.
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
  // The -F format, written "MSG\\t%p" in C++, hands mosquitto_sub a backslash-t escape that it
  // prints as a tab before each payload, which Next looks for.
  if (!sub->WaitReady(std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto_sub did not subscribe to " + topic);
  }
  return sub;
}

bool MosquittoBroker::Publish(const std::string& topic, const std::string& payload) {
  // From a file, so that any bytes and any size go through: an argument
  // could hold neither a NUL nor more than 128 KiB.
  static std::atomic<int> serial{0};
  // The static counter is shared by every broker in the process, so each publish gets its own file
  // name, e.g. payload-0, then payload-1.
  std::string file = dir_ / ("payload-" + std::to_string(serial++));
  std::ofstream(file, std::ios::binary) << payload;
  // A paused broker would keep mosquitto_pub waiting for ever.
  LineProcess pub(
      Wrapped({"/usr/bin/timeout", "10", "/usr/bin/mosquitto_pub", "-h", host_, "-p",
               std::to_string(port_), "--cafile", ca_file_, "-q", "1", "-t", topic, "-f", file}),
      SIGKILL);
  int status = pub.Wait();
  unlink(file.c_str());
  // A timeout kill or a failed mosquitto_pub both leave a nonzero or signalled status, hence
  // false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MosquittoBroker::PublishEach(const std::string& topic,
                                  const std::vector<std::string>& payloads, int qos) {
  static std::atomic<int> serial{0};
  // This counter is separate from Publish's; the lines- prefix keeps the two sets of names apart.
  std::string file = dir_ / ("lines-" + std::to_string(serial++));
  {
    std::ofstream out(file, std::ios::binary);
    // Each payload is followed by a line feed, the separator mosquitto_pub -l splits on.
    for (const std::string& p : payloads) out << p << '\n';
  }
  // mosquitto_pub -l reads one message per line from its standard input.
  LineProcess pub(
      Wrapped({"/usr/bin/timeout", "60", "/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh",
               file, "/usr/bin/mosquitto_pub", "-h", host_, "-p", std::to_string(port_), "--cafile",
               ca_file_, "-q", std::to_string(qos), "-t", topic, "-l"}),
      SIGKILL);
  // In the sh -c script, $0 is "sh" and $1 the payload file; after shift, "$@" is the
  // mosquitto_pub command, which exec starts with the file as its standard input.
  int status = pub.Wait();
  unlink(file.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quillmere::testing
