/*
 * Brings up a private dbus-daemon from a generated config in a temporary directory, lets bus
 * activation start python-dbusmock's logind template on the first call to logind's name, and
 * drives that mock through busctl. Start checks the tools, writes the service file and config,
 * starts the daemon and reads its address, adds PowerOffWithFlags, and only then asks the bus for
 * the mock's pid. Later methods send Mock-interface calls through Busctl and return an empty
 * string or a reason. Stop kills the mock by pidfd before stopping the daemon.
 */
#include "support/dbus_logind.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quillmere::testing {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kName[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kMock[] = "org.freedesktop.DBus.Mock";

// A Python string literal for `s`.
std::string PyString(const std::string& s) { return nlohmann::json(s).dump(); }

std::string Describe(const CommandResult& r) {
  return "status " + std::to_string(r.status) + ": " + r.output;
}

}  // namespace

std::unique_ptr<DbusLogind> DbusLogind::Start(std::string* why_not) {
  // Every failure returns through here; the partly built bus is destroyed on return, which runs
  // Stop.
  auto fail = [&](std::string why) -> std::unique_ptr<DbusLogind> {
    if (why_not) *why_not = "dbusmock logind unavailable: " + why;
    return nullptr;
  };
  if (access(kPython, X_OK) != 0) return fail(std::string(kPython) + " missing");
  CommandResult probe = RunCommand({kPython, "-c", "import dbusmock"});
  // A non-zero status means the dbusmock module cannot be imported by that interpreter.
  if (probe.status != 0) return fail("python3 -m dbusmock: " + probe.output);

  // Plain new, since the constructor is private to make_unique.
  std::unique_ptr<DbusLogind> bus(new DbusLogind());
  std::string socket = bus->dir_ / "bus";
  std::string services = bus->dir_ / "services";
  std::string config = bus->dir_ / "bus.conf";
  std::filesystem::create_directory(services);
  // The mock is started by bus activation on the first call to logind's
  // name, so callers never race its start-up.
  std::ofstream(services + "/org.freedesktop.login1.service")
      << "[D-BUS Service]\nName=" << kName << "\nExec=" << kPython
      << " -m dbusmock --session -t logind\n";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket << R"(</listen>
  <servicedir>)"
      << services << R"(</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  try {
    // --nofork keeps the daemon in the foreground as a child, and --print-address=1 sends its
    // address to standard output, where WaitLine reads it.
    bus->daemon_ = std::make_unique<LineProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                 "--print-address=1"},
        SIGTERM);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Its warnings share the stream; the address is the line naming the socket.
  auto line = bus->daemon_->WaitLine("unix:path=", std::chrono::seconds(10));
  if (!line) return fail("dbus-daemon printed no address");
  bus->address_ = *line;

  // This is the first call to logind's name, so it is what activates the mock; only after it does
  // the name have an owner whose pid can be asked for.
  if (std::string e = bus->AddMethod("PowerOffWithFlags", "t", "", ""); !e.empty()) return fail(e);
  CommandResult pid =
      bus->Busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", "s", kName});
  // busctl prints the reply as signature and value, e.g. "u 4242", so the pid is the text after
  // the first two characters.
  if (pid.status != 0 || pid.output.rfind("u ", 0) != 0) return fail(Describe(pid));
  // Held as a pidfd so that Stop can never signal a recycled pid.
  bus->mock_pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid.output.substr(2)), 0));
  if (bus->mock_pidfd_ < 0) return fail("pidfd_open: " + std::string(strerror(errno)));
  return bus;
}

DbusLogind::~DbusLogind() { Stop(); }

void DbusLogind::Stop() {
  // The mock was started by the bus daemon, not by us; it is ended by its
  // pid before the daemon goes, since a mock stalled in a delayed answer
  // would not notice the bus closing.
  if (mock_pidfd_ >= 0) {
    syscall(SYS_pidfd_send_signal, mock_pidfd_, SIGKILL, nullptr, 0);
    close(mock_pidfd_);
  }
  // Reset so that a second Stop, such as the destructor after an explicit call, neither signals
  // nor closes the descriptor again.
  mock_pidfd_ = -1;
  if (daemon_) daemon_->Stop();
}

CommandResult DbusLogind::Busctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"busctl", "--address=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::string DbusLogind::AddMethod(const std::string& name, const std::string& in,
                                  const std::string& out, const std::string& code) {
  CommandResult r =
      Busctl({"call", kName, kPath, kMock, "AddMethod", "sssss", kManager, name, in, out, code});
  return r.status == 0 ? std::string() : "AddMethod " + name + ": " + Describe(r);
}

std::string DbusLogind::SetInhibitors(const std::vector<LogindInhibitor>& rows) {
  // Builds Python that sets ret to tuples matching a(ssssuu): one row gives ret = [("sleep", "me",
  // "test", "delay", 0, 1), ]; the trailing comma is valid Python, and no rows give ret = [].
  std::string code = "ret = [";
  for (const LogindInhibitor& i : rows) {
    code += "(" + PyString(i.what) + ", " + PyString(i.who) + ", " + PyString(i.why) + ", " +
            PyString(i.mode) + ", " + std::to_string(i.uid) + ", " + std::to_string(i.pid) + "), ";
  }
  code += "]";
  return AddMethod("ListInhibitors", "", "a(ssssuu)", code);
}

std::string DbusLogind::DelayListInhibitors(int seconds) {
  return AddMethod("ListInhibitors", "", "a(ssssuu)",
                   "import time; time.sleep(" + std::to_string(seconds) + "); ret = []");
}

std::vector<std::string> DbusLogind::Calls(std::string* err) {
  std::vector<std::string> out;
  // With --json=short busctl prints one JSON object; data[0] is the list of recorded calls, each
  // [time, name, args], and each argument's data member is dumped back to JSON text and joined
  // with ", ".
  CommandResult r = Busctl({"--json=short", "call", kName, kPath, kMock, "GetCalls"});
  if (r.status != 0) {
    if (err) *err = "GetCalls: " + Describe(r);
    return out;
  }
  try {
    // {"type":"a(tsav)","data":[[[time, name, [{"type":..,"data":..}, ...]], ...]]}
    nlohmann::json doc = nlohmann::json::parse(r.output);
    for (const auto& call : doc.at("data").at(0)) {
      std::string text = call.at(1).get<std::string>() + "(";
      bool first = true;
      for (const auto& arg : call.at(2)) {
        text += (first ? "" : ", ") + arg.at("data").dump();
        first = false;
      }
      out.push_back(text + ")");
    }
  } catch (const std::exception& e) {
    // A reply of an unexpected shape keeps the calls parsed so far and reports the raw output in
    // *err.
    if (err) *err = std::string("GetCalls reply: ") + e.what() + ": " + r.output;
  }
  return out;
}

std::string DbusLogind::ClearCalls() {
  CommandResult r = Busctl({"call", kName, kPath, kMock, "ClearCalls"});
  return r.status == 0 ? std::string() : "ClearCalls: " + Describe(r);
}

}  // namespace quillmere::testing
