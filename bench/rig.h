// The stage the whole-process figures are measured on, built as the
// end-to-end tests build theirs: a host and a LAN network namespace joined
// by a veth pair, a TLS broker and the fake cloud inside the host one, a
// stand-in logind, and a UDP catcher for magic packets on the LAN side.
// Processes are started directly into a namespace (no wrapper program), so
// their start-up time and memory are their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/datagram_catcher.h"
#include "support/dbus_logind.h"
#include "support/fake_cloud.h"
#include "support/mosquitto_broker.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

struct SpawnOptions {
  std::map<std::string, std::string> env;
  std::string netns;  // empty: this process's namespace
  int out_fd = -1;    // standard output and error; -1 for /dev/null
};

// Starts `argv` (argv[0] an absolute path) with exactly `env`; killed when
// this process dies. Throws std::runtime_error when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);
// The exit status, or 128 + signal.
int Reap(pid_t pid);
// Runs to completion with output discarded; the wall time from the start
// to the reaped exit.
Clock::duration TimeRun(const std::vector<std::string>& argv, const SpawnOptions& opts,
                        int* status = nullptr);

// A long-running child whose output lines are stamped as they arrive.
class Child {
 public:
  Child(const std::vector<std::string>& argv, SpawnOptions opts);
  ~Child();  // SIGKILL and reap if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // When a line containing `needle` arrived (searching from the start, or
  // from the first line that arrived at `since` or later).
  std::optional<Clock::time_point> WaitLine(const std::string& needle,
                                            std::chrono::milliseconds timeout,
                                            Clock::time_point since = {});
  std::string Output();
  // SIGTERM, then the exit status (SIGKILL after 20 s).
  int Stop();

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  bool eof_ = false;
};

class Rig {
 public:
  static constexpr char kThing[] = "thing-bench";
  static constexpr char kKey[] = "sign-bench";
  static constexpr char kSocketReady[] = "Socket local do Quillmere disponível para a CLI";
  static constexpr char kConnected[] = "Conectado ao IoT Core e inscrito no topico de comandos";

  // Throws std::runtime_error with the reason when the stage cannot be built.
  Rig();
  ~Rig();

  std::string Testbed() const;  // the daemon/CLI executable under test
  std::map<std::string, std::string> CliEnv() const;
  std::map<std::string, std::string> DaemonEnv() const;
  // The daemon, started in the host namespace.
  std::unique_ptr<Child> StartDaemon();
  // Prefixes the daemon's command line (a profiler: heaptrack, valgrind).
  void WrapDaemon(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // Links through the CLI (the daemon must be running); throws on failure.
  void Link();
  // The binding the fake cloud hands out, with its token's expiry (Unix s).
  void RouteBootstrap(int64_t tokenExpiresAt);
  // Runs a CLI command, `input` on its standard input; throws on failure.
  void Cli(std::vector<std::string> args, std::string input = "");

  // A wake command for `mac`, signed with the binding's key, valid for 60 s.
  std::string SignedWake(const std::string& id, const std::string& mac) const;
  // A shutdown command for this computer, signed likewise.
  std::string SignedShutdown(const std::string& id) const;

  const std::string& HostNs() const { return host_->name(); }
  const testing::NetNamespace& host() const { return *host_; }
  testing::MosquittoBroker& broker() { return *broker_; }
  testing::FakeCloud& cloud() { return *cloud_; }
  testing::DatagramCatcher& peer() { return *peer_; }
  const testing::NetNamespace& lan() const { return *lan_; }
  const std::string& state() const { return state_; }
  const std::string& socket() const { return socket_; }
  const testing::TempDir& dir() const { return dir_; }
  testing::TestCA& ca() { return ca_; }

 private:
  testing::TempDir dir_;
  std::string state_, socket_, hostKey_;
  std::vector<std::string> wrapper_;
  testing::TestCA ca_;
  std::unique_ptr<testing::NetNamespace> host_, lan_;
  std::unique_ptr<testing::DbusLogind> logind_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::unique_ptr<testing::DatagramCatcher> peer_;
};

}  // namespace quillmere::bench
