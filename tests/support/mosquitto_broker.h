// A real mosquitto broker for tests: a TLS listener on a free loopback port,
// its certificate issued by a TestCA, started and stopped as a child process
// (restartable on the same port, pausable with SIGSTOP). Other clients are
// the Debian mosquitto_sub / mosquitto_pub programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/line_process.h"
#include "support/test_ca.h"

namespace quillmere::testing {

// Messages of one topic filter, as received by mosquitto_sub (QoS 1).
class BrokerSubscriber {
 public:
  BrokerSubscriber(std::vector<std::string> argv);
  // Waits until the subscription was acknowledged by the broker.
  bool WaitReady(std::chrono::milliseconds timeout);
  // The next message payload, in order of arrival.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  LineProcess proc_;
};

class MosquittoBroker {
 public:
  // A broker with a certificate for `names` (the first one is host()) from
  // `ca`, started at once. `extra_config` (whole lines) is appended to its
  // configuration file.
  // `wrapper` prefixes every process it starts (the broker and its other
  // clients), e.g. {"/usr/sbin/ip", "netns", "exec", name} to run them all
  // inside a test's network namespace.
  explicit MosquittoBroker(TestCA& ca, std::vector<std::string> names = {"localhost"},
                           const std::string& extra_config = "",
                           std::vector<std::string> wrapper = {});
  ~MosquittoBroker();

  void Start();  // on the same port as before
  void Stop();
  void Restart() {
    Stop();
    Start();
  }
  void Pause();   // SIGSTOP: connections stay open but nothing is answered
  void Resume();  // SIGCONT

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // Subscribes as another client and returns once the broker accepted it.
  std::unique_ptr<BrokerSubscriber> Subscribe(const std::string& topic);
  // Publishes with QoS 1 as another client; true when mosquitto_pub succeeded
  // within 10 s.
  bool Publish(const std::string& topic, const std::string& payload);
  // Publishes each payload (none holding a line feed) in turn from one
  // client, as fast as the broker takes them, with QoS `qos`; true when all
  // went out within 60 s.
  bool PublishEach(const std::string& topic, const std::vector<std::string>& payloads, int qos);
  // Waits for a broker log line containing `needle` (its log since start).
  std::optional<std::string> WaitLog(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  std::string host_;
  std::string ca_file_;
  ServerCert cert_;
  TempDir dir_;
  std::string config_file_;
  int port_ = 0;
  std::vector<std::string> wrapper_;
  std::vector<std::string> Wrapped(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), wrapper_.begin(), wrapper_.end());
    return argv;
  }
  std::unique_ptr<LineProcess> proc_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

}  // namespace quillmere::testing
