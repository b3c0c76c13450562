#include "poweroff/poweroff.h"

#include <time.h>

#include <vector>

namespace quillmere::poweroff {

const base::Error ErrShutdownInhibited = base::Error::New("poweroff: shutdown_inhibited");

namespace {

constexpr char kDestination[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// logind's SD_LOGIND_ROOT_CHECK_INHIBITORS: inhibitors apply to root too.
constexpr uint64_t kRootCheckInhibitors = 1;

PowerOffHooks& MutableHooks() {
  static PowerOffHooks hooks{.connectBus = ConnectSystemBus, .powerOff = logindPowerOff};
  return hooks;
}

uint64_t NowUsec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Calls a logind manager method and waits for the reply until `deadline`
// (CLOCK_MONOTONIC, microseconds). `append` adds the arguments.
int Call(sd_bus* bus, const char* method, uint64_t deadline,
         const std::function<int(sd_bus_message*)>& append, Message* reply) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kDestination, kPath, kManager, method);
  if (r < 0) return r;
  Message call(raw);
  if (append && (r = append(call.get())) < 0) return r;
  uint64_t now = NowUsec();
  // sd_bus_call reads a zero time-out as "the default", never as "none left".
  if (now >= deadline) return -ETIMEDOUT;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* out = nullptr;
  r = sd_bus_call(bus, call.get(), deadline - now, &error, &out);
  sd_bus_error_free(&error);
  if (r < 0) return r;
  reply->reset(out);
  return 0;
}

// Decodes a(ssssuu); the reply must hold exactly that one argument.
int DecodeInhibitors(sd_bus_message* reply, std::vector<login1Inhibitor>* out) {
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  for (;;) {
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return r;
    if (r == 0) break;
    out->push_back({what, who, why, mode, uid, pid});
  }
  if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
  r = sd_bus_message_at_end(reply, /*complete=*/1);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  return 0;
}

}  // namespace

// Every call waits for its reply, so nothing is left to flush; closing
// without a flush cannot block on a peer that stopped reading.
void BusCloser::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

bool inhibitsShutdown(std::string_view what) {
  for (;;) {
    size_t colon = what.find(':');
    if (what.substr(0, colon) == "shutdown") return true;
    if (colon == std::string_view::npos) return false;
    what.remove_prefix(colon + 1);
  }
}

base::Result<Bus> ConnectSystemBus() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return ErrShutdownInhibited;
  return Bus(bus);
}

BusConnector BusAt(std::string address) {
  return [address = std::move(address)]() -> base::Result<Bus> {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return ErrShutdownInhibited;
    Bus bus(raw);
    // Without registering as a client the bus never routes calls to named
    // services such as logind.
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0) {
      return ErrShutdownInhibited;
    }
    return bus;
  };
}

base::Error logindPowerOff() {
  auto bus = Hooks().connectBus();
  if (!bus.ok()) return ErrShutdownInhibited;

  const uint64_t deadline = NowUsec() + kCallDeadlineUsec;
  Message reply;
  if (Call(bus->get(), "ListInhibitors", deadline, nullptr, &reply) < 0) {
    return ErrShutdownInhibited;
  }
  std::vector<login1Inhibitor> inhibitors;
  if (DecodeInhibitors(reply.get(), &inhibitors) < 0) return ErrShutdownInhibited;
  for (const login1Inhibitor& i : inhibitors) {
    if (inhibitsShutdown(i.What) && (i.Mode == "block" || i.Mode == "block-weak")) {
      return ErrShutdownInhibited;
    }
  }

  auto flags = [](sd_bus_message* m) {
    return sd_bus_message_append(m, "t", kRootCheckInhibitors);
  };
  if (Call(bus->get(), "PowerOffWithFlags", deadline, flags, &reply) < 0) {
    return ErrShutdownInhibited;
  }
  return {};
}

const PowerOffHooks& Hooks() { return MutableHooks(); }

base::Error PowerOff() { return Hooks().powerOff(); }

ScopedPowerOffHooks::ScopedPowerOffHooks(PowerOffHooks hooks) : saved_(MutableHooks()) {
  if (hooks.connectBus) MutableHooks().connectBus = std::move(hooks.connectBus);
  if (hooks.powerOff) MutableHooks().powerOff = std::move(hooks.powerOff);
}

ScopedPowerOffHooks::~ScopedPowerOffHooks() { MutableHooks() = std::move(saved_); }

}  // namespace quillmere::poweroff
