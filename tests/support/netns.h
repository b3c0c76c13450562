// Network namespaces made by a test, so that packets a test sends (or a
// daemon under test sends) can never leave through a real interface of this
// machine. Needs root and iproute2; Create() says why when it cannot.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/command.h"

namespace quillmere::testing {

class NetNamespace {
 public:
  // A fresh namespace with a unique name and its loopback interface up, or
  // nullptr with the reason in *why_not.
  static std::unique_ptr<NetNamespace> Create(std::string* why_not);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs fn on a new thread that has entered this namespace and returns when
  // fn has. Sockets fn opens stay in the namespace and can be used from any
  // thread afterwards. Throws std::runtime_error when setns fails.
  void Run(const std::function<void()>& fn) const;

  // `argv` prefixed so that it runs inside this namespace (ip netns exec).
  std::vector<std::string> ExecArgv(const std::vector<std::string>& argv) const;

  // `ip -n <name> args...`; empty on success, else the command's output.
  std::string Ip(const std::vector<std::string>& args) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Links two namespaces by a veth pair created directly inside them: `a_if`
// in `a` with address `a_cidr` (for example "10.77.0.1/24"), `b_if` in `b`
// likewise (with the subnet's broadcast address set); both ends up. An empty `*_cidr` leaves that
// end without an address. Empty on success, else the reason.
std::string ConnectVeth(const NetNamespace& a, const std::string& a_if, const std::string& a_cidr,
                        const NetNamespace& b, const std::string& b_if, const std::string& b_cidr);

}  // namespace quillmere::testing
