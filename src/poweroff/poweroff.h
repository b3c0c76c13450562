// Powers this computer off through logind, unless something holds a lock
// that blocks shutdown. Root bypasses inhibitors by default, so the request
// asks logind to apply them to us as well.
//
// The bus client is libsystemd's, loaded only while a power-off runs: the
// daemon spends its life without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

struct sd_bus;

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

// The functions of libsystemd's bus client that this module calls.
struct SdBus;

// A bus connection and the library it runs on: closed, and the library let
// go, when it goes.
class Bus {
 public:
  Bus(std::shared_ptr<const SdBus> api, sd_bus* bus) : api_(std::move(api)), bus_(bus) {}
  Bus(Bus&& other) noexcept
      : api_(std::move(other.api_)), bus_(std::exchange(other.bus_, nullptr)) {}
  Bus& operator=(Bus&& other) noexcept {
    std::swap(api_, other.api_);
    std::swap(bus_, other.bus_);
    return *this;
  }
  ~Bus();

  sd_bus* get() const { return bus_; }
  const SdBus& api() const { return *api_; }

 private:
  std::shared_ptr<const SdBus> api_;
  sd_bus* bus_;
};
using BusConnector = std::function<base::Result<Bus>()>;

// A new connection to the system bus.
base::Result<Bus> ConnectSystemBus();
// A connector for the bus at a D-Bus address ("unix:path=..."): the
// test-only executable's replacement for the system bus, and the tests'.
BusConnector BusAt(std::string address);

// How long the inhibitor check and the power-off request may take together,
// the connection's handshake included.
constexpr uint64_t kCallDeadlineUsec = 10'000'000;

// Lists the inhibitors, refuses when one blocks shutdown, otherwise asks
// logind to power off honouring inhibitors. Connects through
// Hooks().connectBus; nil on success (the system is going down).
base::Error logindPowerOff();

// The replaceable operations: the bus connector (default: the system bus)
// and the power-off operation callers use (default: logindPowerOff); and the
// library the connectors load the bus client from.
struct PowerOffHooks {
  BusConnector connectBus;
  std::function<base::Error()> powerOff;
  std::string libsystemd = {};
};

const PowerOffHooks& Hooks();

// Hooks().powerOff().
base::Error PowerOff();

// Installs `hooks` for its lifetime (start-up or a test) and restores the
// previous set after. Members left empty keep what is in force.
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
