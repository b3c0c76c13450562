// Powers this computer off through logind, unless something holds a lock
// that blocks shutdown. Root bypasses inhibitors by default, so the request
// asks logind to apply them to us as well.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::poweroff {

// The only error of this module, whatever went wrong: "poweroff: shutdown_inhibited".
extern const base::Error ErrShutdownInhibited;

// One row of logind's ListInhibitors reply, a(ssssuu).
struct login1Inhibitor {
  std::string What;  // colon-separated, e.g. "shutdown:sleep"
  std::string Who;
  std::string Why;
  std::string Mode;  // "block", "block-weak", "delay", ...
  uint32_t UID = 0;
  uint32_t PID = 0;
};

// True when one of the colon-separated parts of `what` is exactly "shutdown".
bool inhibitsShutdown(std::string_view what);

// A bus connection, closed when released.
struct BusCloser {
  void operator()(sd_bus* bus) const;
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using BusConnector = std::function<base::Result<Bus>()>;

// A new connection to the system bus.
base::Result<Bus> ConnectSystemBus();
// A connector for the bus at a D-Bus address ("unix:path=..."): the
// test-only executable's replacement for the system bus, and the tests'.
BusConnector BusAt(std::string address);

// How long the inhibitor check and the power-off request may take together.
constexpr uint64_t kCallDeadlineUsec = 10'000'000;

// Lists the inhibitors, refuses when one blocks shutdown, otherwise asks
// logind to power off honouring inhibitors. Connects through
// Hooks().connectBus; nil on success (the system is going down).
base::Error logindPowerOff();

// The replaceable operations: the bus connector (default: the system bus)
// and the power-off operation callers use (default: logindPowerOff).
struct PowerOffHooks {
  BusConnector connectBus;
  std::function<base::Error()> powerOff;
};

const PowerOffHooks& Hooks();

// Hooks().powerOff().
base::Error PowerOff();

// Installs `hooks` for its lifetime (start-up or a test) and restores the
// previous set after. Members left empty keep the operation in force.
class ScopedPowerOffHooks {
 public:
  explicit ScopedPowerOffHooks(PowerOffHooks hooks);
  ~ScopedPowerOffHooks();
  ScopedPowerOffHooks(const ScopedPowerOffHooks&) = delete;
  ScopedPowerOffHooks& operator=(const ScopedPowerOffHooks&) = delete;

 private:
  PowerOffHooks saved_;
};

}  // namespace quillmere::poweroff
