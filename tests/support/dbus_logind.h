// A stand-in logind for tests: a private dbus-daemon with python-dbusmock's
// logind template on it (started on the first call, by bus activation), plus
// PowerOffWithFlags(t), which the template lacks. Tests point the code under
// test at address() and read back what was called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/line_process.h"
#include "support/temp_dir.h"

namespace quillmere::testing {

struct LogindInhibitor {
  std::string what, who, why, mode;
  uint32_t uid = 0, pid = 0;
};

class DbusLogind {
 public:
  // A running bus with the mock on it, or nullptr and the reason (no
  // dbus-daemon, no dbusmock, ...).
  static std::unique_ptr<DbusLogind> Start(std::string* why_not);
  ~DbusLogind();  // Stop()
  DbusLogind(const DbusLogind&) = delete;
  DbusLogind& operator=(const DbusLogind&) = delete;

  // The bus address ("unix:path=...,guid=..."), reachable from any network
  // namespace since the socket lives in the file system.
  const std::string& address() const { return address_; }

  // Makes ListInhibitors answer exactly these rows. Empty on success, else
  // the reason.
  std::string SetInhibitors(const std::vector<LogindInhibitor>& rows);
  // Makes ListInhibitors answer an empty list only after `seconds`. The
  // mock answers nothing else meanwhile.
  std::string DelayListInhibitors(int seconds);

  // logind methods called so far, oldest first, as "Name(arg, ...)" with
  // the arguments in JSON ("PowerOffWithFlags(1)"). Waits for the mock to
  // finish what it is doing.
  std::vector<std::string> Calls(std::string* err = nullptr);
  std::string ClearCalls();

  // `busctl --address=<bus> args...`.
  CommandResult Busctl(const std::vector<std::string>& args);

  // Ends the mock and the bus daemon.
  void Stop();

 private:
  DbusLogind() = default;
  std::string AddMethod(const std::string& name, const std::string& in, const std::string& out,
                        const std::string& code);
  TempDir dir_;
  std::unique_ptr<LineProcess> daemon_;
  std::string address_;
  int mock_pidfd_ = -1;  // the mock, started by the bus daemon
};

}  // namespace quillmere::testing
