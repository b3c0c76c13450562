/*
 * Powers the machine off through logind over D-Bus, loading libsystemd at run time. LoadSdBus
 * resolves the sd-bus functions into an SdBus table that a Bus shares. Call sends one asynchronous
 * method call and drives the bus loop until the reply arrives or the deadline passes.
 * logindPowerOff lists the inhibitors, stops if one of them blocks shutdown, and then calls
 * PowerOffWithFlags, with one deadline for both calls. logindPowerOff and both connectors report
 * every failure as ErrShutdownInhibited. The hooks live in a static that ScopedPowerOffHooks swaps
 * and restores.
 */
#include "poweroff/poweroff.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "base/shared_library.h"

namespace quillmere::poweroff {

const base::Error ErrShutdownInhibited = base::Error::New("poweroff: shutdown_inhibited");

// Each member has the type of the function it is named after, as the
// library's own header declares it.
struct SdBus {
  // Holding the library here keeps every function pointer below valid while any holder of the
  // table exists.
  std::shared_ptr<base::SharedLibrary> library;
  decltype(&::sd_bus_open_system) sd_bus_open_system = nullptr;
  decltype(&::sd_bus_new) sd_bus_new = nullptr;
  decltype(&::sd_bus_set_address) sd_bus_set_address = nullptr;
  decltype(&::sd_bus_set_bus_client) sd_bus_set_bus_client = nullptr;
  decltype(&::sd_bus_start) sd_bus_start = nullptr;
  decltype(&::sd_bus_close_unref) sd_bus_close_unref = nullptr;
  decltype(&::sd_bus_process) sd_bus_process = nullptr;
  decltype(&::sd_bus_wait) sd_bus_wait = nullptr;
  decltype(&::sd_bus_call_async) sd_bus_call_async = nullptr;
  decltype(&::sd_bus_slot_unref) sd_bus_slot_unref = nullptr;
  decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call = nullptr;
  decltype(&::sd_bus_message_ref) sd_bus_message_ref = nullptr;
  decltype(&::sd_bus_message_unref) sd_bus_message_unref = nullptr;
  decltype(&::sd_bus_message_append) sd_bus_message_append = nullptr;
  decltype(&::sd_bus_message_is_method_error) sd_bus_message_is_method_error = nullptr;
  decltype(&::sd_bus_message_get_errno) sd_bus_message_get_errno = nullptr;
  decltype(&::sd_bus_message_enter_container) sd_bus_message_enter_container = nullptr;
  decltype(&::sd_bus_message_exit_container) sd_bus_message_exit_container = nullptr;
  decltype(&::sd_bus_message_read) sd_bus_message_read = nullptr;
  decltype(&::sd_bus_message_at_end) sd_bus_message_at_end = nullptr;
};

namespace {

// Records libsystemd.so.0 in an ELF note as a required run-time dependency of the poweroff
// feature.
QUILLMERE_ELF_NOTE_DLOPEN(
    kLibsystemdNote,
    R"([{"feature":"poweroff","description":"Power-off through logind over D-Bus",)"
    R"("priority":"required","soname":["libsystemd.so.0"]}])");

// The bus client, loaded from the library the hooks name. Everything that
// uses it holds it; the last holder to go unloads it.
base::Result<std::shared_ptr<const SdBus>> LoadSdBus() {
  auto api = std::make_shared<SdBus>();
  SdBus& a = *api;
  auto library = base::SharedLibrary::Open(
      Hooks().libsystemd, {QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_open_system),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_new),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_set_address),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_set_bus_client),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_start),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_close_unref),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_process),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_wait),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_call_async),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_slot_unref),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_new_method_call),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_ref),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_unref),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_append),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_is_method_error),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_get_errno),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_enter_container),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_exit_container),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_read),
                           QUILLMERE_LIBRARY_SYMBOL(a, sd_bus_message_at_end)});
  if (!library.ok()) return library.error();
  a.library = std::move(*library);
  // The table is shared as const, so its holders cannot change the pointers.
  return std::shared_ptr<const SdBus>(std::move(api));
}

constexpr char kDestination[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// logind's SD_LOGIND_ROOT_CHECK_INHIBITORS: inhibitors apply to root too.
constexpr uint64_t kRootCheckInhibitors = 1;

PowerOffHooks& MutableHooks() {
  static PowerOffHooks hooks{
      .connectBus = ConnectSystemBus, .powerOff = logindPowerOff, .libsystemd = "libsystemd.so.0"};
  return hooks;
}

// The same monotonic clock as the deadline, in microseconds: tv_sec 12 and tv_nsec 345678 give
// 12000345.
uint64_t NowUsec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The deleter keeps the table pointer because the unref function comes from the loaded library.
struct MessageUnref {
  const SdBus* api;
  void operator()(sd_bus_message* m) const { api->sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  const SdBus* api;
  void operator()(sd_bus_slot* s) const { api->sd_bus_slot_unref(s); }
};

// Filled in by OnReply. It lives on Call's stack, and the slot guard is dropped before Call
// returns.
struct Pending {
  explicit Pending(const SdBus& api) : api(api), reply(nullptr, MessageUnref{&api}) {}
  const SdBus& api;
  bool done = false;
  int error = 0;
  Message reply;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* p = static_cast<Pending*>(userdata);
  p->done = true;
  if (p->api.sd_bus_message_is_method_error(m, nullptr)) {
    int err = p->api.sd_bus_message_get_errno(m);
    // A method error becomes a negative errno. When the reply carries no positive errno, -EIO is
    // used.
    p->error = err > 0 ? -err : -EIO;
  } else {
    // A reference is taken so that the reply outlives the callback.
    p->reply.reset(p->api.sd_bus_message_ref(m));
  }
  return 0;
}

// Calls a logind manager method and waits for the reply until `deadline`
// (CLOCK_MONOTONIC, microseconds); `append` adds the arguments. The
// connection's handshake runs inside this wait too: a blocking sd_bus_call
// would give a bus that accepts the connection but never answers up to
// sd-bus's own 90-second authentication limit.
int Call(const Bus& bus, const char* method, uint64_t deadline,
         const std::function<int(sd_bus_message*)>& append, Message* reply) {
  const SdBus& api = bus.api();
  sd_bus_message* raw = nullptr;
  int r =
      api.sd_bus_message_new_method_call(bus.get(), &raw, kDestination, kPath, kManager, method);
  if (r < 0) return r;
  Message call(raw, MessageUnref{&api});
  // The append callback is optional; a negative result from it aborts the call before anything is
  // sent.
  if (append && (r = append(call.get())) < 0) return r;
  uint64_t now = NowUsec();
  // sd-bus reads a zero time-out as "the default", never as "none left".
  if (now >= deadline) return -ETIMEDOUT;

  Pending pending(api);
  sd_bus_slot* slot = nullptr;
  // The time-out is the remaining microseconds: with a deadline of 10000000 and now at 9000000, 1
  // s is left.
  r = api.sd_bus_call_async(bus.get(), &slot, call.get(), OnReply, &pending, deadline - now);
  if (r < 0) return r;
  // Dropping the slot on an early return cancels the callback into `pending`.
  std::unique_ptr<sd_bus_slot, SlotUnref> guard(slot, SlotUnref{&api});
  while (!pending.done) {
    r = api.sd_bus_process(bus.get(), nullptr);
    if (r < 0) return r;
    // A positive result means sd_bus_process did work, so it is run again before any wait.
    if (r > 0) continue;
    now = NowUsec();
    if (now >= deadline) return -ETIMEDOUT;
    r = api.sd_bus_wait(bus.get(), deadline - now);
    // An interrupted wait just loops; the deadline check above still bounds the total time.
    if (r < 0 && r != -EINTR) return r;
  }
  if (pending.error < 0) return pending.error;
  *reply = std::move(pending.reply);
  return 0;
}

// Decodes a(ssssuu); the reply must hold exactly that one argument.
int DecodeInhibitors(const SdBus& api, sd_bus_message* reply, std::vector<login1Inhibitor>* out) {
  int r = api.sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
  // A result of 0 means the next argument is not this array, and it is reported as -EBADMSG.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  for (;;) {
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    r = api.sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r < 0) return r;
    // A read result of 0 marks the end of the array.
    if (r == 0) break;
    out->push_back({what, who, why, mode, uid, pid});
  }
  if ((r = api.sd_bus_message_exit_container(reply)) < 0) return r;
  r = api.sd_bus_message_at_end(reply, /*complete=*/1);
  // With complete=1, anything after the array makes at_end return 0, which is reported as
  // -EBADMSG.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  return 0;
}

}  // namespace

// Every call waits for its reply, so nothing is left to flush; closing
// without a flush cannot block on a peer that stopped reading.
Bus::~Bus() {
  // The bus is closed only when it was set.
  if (bus_ != nullptr) api_->sd_bus_close_unref(bus_);
}

// What is a colon-separated list and each element must equal "shutdown": "sleep:shutdown" is true,
// while "shutdownx" and "" are false.
bool inhibitsShutdown(std::string_view what) {
  for (;;) {
    size_t colon = what.find(':');
    if (what.substr(0, colon) == "shutdown") return true;
    if (colon == std::string_view::npos) return false;
    what.remove_prefix(colon + 1);
  }
}

base::Result<Bus> ConnectSystemBus() {
  auto api = LoadSdBus();
  if (!api.ok()) return ErrShutdownInhibited;
  sd_bus* bus = nullptr;
  // Failing to load the library and failing to open the bus both give the same error.
  if ((*api)->sd_bus_open_system(&bus) < 0) return ErrShutdownInhibited;
  return Bus(std::move(*api), bus);
}

BusConnector BusAt(std::string address) {
  // The address is captured by value, and each call of the connector opens a new connection.
  return [address = std::move(address)]() -> base::Result<Bus> {
    auto api = LoadSdBus();
    if (!api.ok()) return ErrShutdownInhibited;
    const SdBus& a = **api;
    sd_bus* raw = nullptr;
    if (a.sd_bus_new(&raw) < 0) return ErrShutdownInhibited;
    // The handle is wrapped at once, so a failure in the set-up below still closes it.
    Bus bus(std::move(*api), raw);
    // Without registering as a client the bus never routes calls to named
    // services such as logind.
    if (a.sd_bus_set_address(bus.get(), address.c_str()) < 0 ||
        a.sd_bus_set_bus_client(bus.get(), 1) < 0 || a.sd_bus_start(bus.get()) < 0) {
      return ErrShutdownInhibited;
    }
    return bus;
  };
}

base::Error logindPowerOff() {
  auto bus = Hooks().connectBus();
  if (!bus.ok()) return ErrShutdownInhibited;

  // One deadline bounds both calls together.
  const uint64_t deadline = NowUsec() + kCallDeadlineUsec;
  // The reply is reused; a successful second Call replaces the message and releases the first.
  Message reply(nullptr, MessageUnref{&bus->api()});
  if (Call(*bus, "ListInhibitors", deadline, nullptr, &reply) < 0) {
    return ErrShutdownInhibited;
  }
  std::vector<login1Inhibitor> inhibitors;
  if (DecodeInhibitors(bus->api(), reply.get(), &inhibitors) < 0) return ErrShutdownInhibited;
  for (const login1Inhibitor& i : inhibitors) {
    // Only the block and block-weak modes stop the power-off; other modes are let through.
    if (inhibitsShutdown(i.What) && (i.Mode == "block" || i.Mode == "block-weak")) {
      return ErrShutdownInhibited;
    }
  }

  auto flags = [&api = bus->api()](sd_bus_message* m) {
    // "t" appends the flags as one unsigned 64-bit value.
    return api.sd_bus_message_append(m, "t", kRootCheckInhibitors);
  };
  if (Call(*bus, "PowerOffWithFlags", deadline, flags, &reply) < 0) {
    return ErrShutdownInhibited;
  }
  return {};
}

const PowerOffHooks& Hooks() { return MutableHooks(); }

// Goes through the hooks so that a replacement installed by ScopedPowerOffHooks takes effect.
base::Error PowerOff() { return Hooks().powerOff(); }

// Only the fields that are set replace the current ones, so a partly filled PowerOffHooks keeps
// the rest; the full previous set is saved first and restored by the destructor.
ScopedPowerOffHooks::ScopedPowerOffHooks(PowerOffHooks hooks) : saved_(MutableHooks()) {
  if (hooks.connectBus) MutableHooks().connectBus = std::move(hooks.connectBus);
  if (hooks.powerOff) MutableHooks().powerOff = std::move(hooks.powerOff);
  if (!hooks.libsystemd.empty()) MutableHooks().libsystemd = std::move(hooks.libsystemd);
}

ScopedPowerOffHooks::~ScopedPowerOffHooks() { MutableHooks() = std::move(saved_); }

}  // namespace quillmere::poweroff
