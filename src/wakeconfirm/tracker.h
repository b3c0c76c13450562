// After a wake: did the computer come up? The tracker keeps the last wakes
// and, for the confirmation window of each, watches for its target on one
// thread that exists only while some wake is being watched.
//
// Alive means a TCP connection attempt to the target's address is answered
// (SYN-ACK or RST) and, right after, the kernel's neighbour entry for that
// address holds the target's MAC: an ARP answer alone proves nothing (NICs
// with ARP offload answer while asleep), and another MAC there means the
// address now belongs to another device. The address comes from the
// neighbour table (an entry with the target's MAC on an interface the
// packets went out of) or from the target's settings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mac.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "netdiscovery/neighbours.h"
#include "netdiscovery/route.h"

namespace quillmere::wakeconfirm {

using IPv4 = std::array<uint8_t, 4>;

enum class Outcome { kPending, kConfirmed, kNotConfirmed, kNoAddress, kAddressTaken };
// "pending", "confirmed", "not_confirmed", "no_address", "address_taken".
std::string_view OutcomeName(Outcome o);

// Tried in turn when the target's settings name no probe port: SSH (Linux,
// macOS, NAS), SMB (Windows with file sharing, NAS) and remote desktop. A
// host with no firewall answers on any of them, with a RST if nothing
// listens.
inline constexpr std::array<uint16_t, 3> kDefaultProbePorts = {22, 445, 3389};

// Where one packet went.
struct Destination {
  std::string interface;  // as the kernel routed it; empty when unknown
  std::string address;    // "a.b.c.d:port"
  std::string subnet;     // "a.b.c.d/n" when it is that subnet's broadcast
};

// One wake as the history keeps it.
struct Wake {
  uint64_t id = 0;
  base::WallTime time;     // when the packets went out
  std::string mac;         // "AA:BB:CC:DD:EE:FF"
  std::string commandID;   // of the cloud command; empty for a local wake
  std::string endpointID;  // the computer that command named
  std::vector<Destination> sent;
  int windowSeconds = 0;
  Outcome outcome = Outcome::kPending;
  int64_t seconds = 0;   // confirmed: from the packets to the answer
  std::string address;   // confirmed, address_taken: the address that answered
  std::string otherMAC;  // address_taken: the link-layer address found there
};

// What to look for.
struct Target {
  base::MAC mac{};
  std::vector<int> interfaces;  // indexes the packets went out of; empty: any
  std::optional<IPv4> address;  // from the target's settings
  std::vector<uint16_t> ports;  // empty: kDefaultProbePorts
  std::chrono::milliseconds window{120000};
};

// The system operations the watch uses; tests replace them.
struct Hooks {
  std::function<base::Result<std::vector<netdiscovery::Neighbour>>()> neighbours =
      netdiscovery::SystemNeighbours;
  std::function<base::Result<netdiscovery::Route>(const IPv4&)> route = netdiscovery::SystemRouteTo;
  // At most one probe per target per interval; each waits for its answer
  // at most four fifths of it, so that TCP never retries its SYN.
  std::chrono::milliseconds interval{1000};
};

// Wakes kept for the status, newest first.
inline constexpr size_t kHistory = 8;
// Targets watched at once; a wake beyond them ends the oldest watch early.
inline constexpr size_t kMaxWatched = 32;

class Tracker {
 public:
  // Called once per outcome, on whichever thread ended the watch, with no
  // lock of the tracker held.
  using Report = std::function<void(const Wake&)>;

  explicit Tracker(Report report, Hooks hooks = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records a wake whose packets went out now and watches for its target.
  // A wake for a MAC already watched restarts that watch: the same record
  // (and id) with this wake's time, destinations and window; its probe in
  // flight is dropped. Returns the record as it stands.
  Wake Start(Wake wake, Target target) LOCKS_EXCLUDED(mu_);

  // The kept wakes, newest first.
  std::vector<Wake> Recent() const LOCKS_EXCLUDED(mu_);

  // Waits until wake `id` has an outcome, `ctx` ends (its error) or the
  // tracker stops (the record as it stands). Nullopt for an unknown id.
  base::Result<std::optional<Wake>> Await(const base::Context& ctx, uint64_t id)
      LOCKS_EXCLUDED(mu_);

  // Ends every watch at once, without an outcome, and joins the thread.
  // Later wakes are recorded but not watched.
  void Stop() LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    Wake wake;
    Target target;
    uint64_t generation = 0;  // bumped by each restart
    base::Clock::time_point sentAt, deadline, nextProbe;
    size_t turn = 0;  // which candidate and port comes next
    bool sawAddress = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  void Run();
  // Ends a watch with `o`; the caller reports it once unlocked.
  void FinishLocked(Entry& e, Outcome o) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Signal();

  const Report report_;
  const Hooks hooks_;
  base::UniqueFd wakeup_;  // an eventfd: a watch restarted, or Stop

  mutable base::Mutex mu_;
  base::CondVar changed_;  // an outcome, or Stop
  std::deque<EntryPtr> history_ GUARDED_BY(mu_);
  std::map<base::MAC, EntryPtr> watched_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace quillmere::wakeconfirm
