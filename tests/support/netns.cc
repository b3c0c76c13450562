/*
 * Manages named network namespaces through the ip command run by RunCommand, where Check turns a
 * nonzero status into a message and an empty string means success. Create names a namespace after
 * the process ID and a counter. Run enters it on a throwaway thread with setns. ConnectVeth wires
 * two namespaces with a veth pair and polls until both ends are up.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillmere::testing {

namespace {

std::string Failure(const std::vector<std::string>& argv, const CommandResult& r) {
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // For example "ip netns add qmt-7-0 (status 1): " followed by the command's output.
  return cmd + " (status " + std::to_string(r.status) + "): " + r.output;
}

std::string Check(const std::vector<std::string>& argv) {
  CommandResult r = RunCommand(argv);
  return r.status == 0 ? std::string() : Failure(argv, r);
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string* why_not) {
  static std::atomic<int> counter{0};
  // The process ID keeps parallel test binaries apart and the counter keeps namespaces within one
  // apart, e.g. qmt-4242-0.
  std::string name = "qmt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (std::string err = Check({"ip", "netns", "add", name}); !err.empty()) {
    if (why_not) *why_not = "network namespaces unavailable: " + err;
    return nullptr;
  }
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (std::string err = ns->Ip({"link", "set", "lo", "up"}); !err.empty()) {
    if (why_not) *why_not = "network namespace loopback: " + err;
    // Returning here destroys ns, whose destructor deletes the namespace just added.
    return nullptr;
  }
  return ns;
}

// The result is ignored, since a destructor has no way to report it.
NetNamespace::~NetNamespace() { RunCommand({"ip", "netns", "delete", name_}); }

void NetNamespace::Run(const std::function<void()>& fn) const {
  std::string path = "/run/netns/" + name_;
  std::string failure;
  // Entering a network namespace changes only the calling thread, so a
  // throwaway thread keeps the test's own threads where they were.
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = "open " + path + ": " + strerror(errno);
      return;
    }
    int rc = setns(fd, CLONE_NEWNET);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    if (rc != 0) {
      failure = "setns " + path + ": " + strerror(err);
      return;
    }
    fn();
  });
  t.join();
  // The failure text is written by the thread and read only after join, then thrown on the
  // caller's thread.
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::vector<std::string> NetNamespace::ExecArgv(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Check(argv);
}

std::string ConnectVeth(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr,
                        const NetNamespace& b, const std::string& b_if, const std::string& b_cidr) {
  // The pair is made in a, and "netns" with b's name places the peer end straight in b.
  std::string err =
      a.Ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()});
  if (!err.empty()) return err;
  if (!a_cidr.empty() && !(err = a.Ip({"addr", "add", a_cidr, "brd", "+", "dev", a_if})).empty())
    return err;
  if (!b_cidr.empty() && !(err = b.Ip({"addr", "add", b_cidr, "brd", "+", "dev", b_if})).empty())
    return err;
  if (!(err = a.Ip({"link", "set", a_if, "up"})).empty()) return err;
  if (!(err = b.Ip({"link", "set", b_if, "up"})).empty()) return err;
  // The kernel turns the carrier on a moment later (link watch); until then
  // the links drop what is sent. Wait for both ends to be operationally up.
  for (const auto& [ns, dev] : {std::pair{&a, a_if}, std::pair{&b, b_if}}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto r = RunCommand({"ip", "-n", ns->name(), "-o", "link", "show", "dev", dev});
      // The one-line output of the link contains "state UP" once it is operationally up; each end
      // is polled every 10 ms for up to 5 s.
      if (r.output.find("state UP") != std::string::npos) break;
      if (std::chrono::steady_clock::now() > deadline) return "veth " + dev + " never came up";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

}  // namespace quillmere::testing
