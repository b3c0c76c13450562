// Did it wake? The watch against real kernels: a host namespace (where the
// tracker runs) and a LAN namespace where a sleeping computer wakes on its
// magic packet, or never does, or where another device holds its address.
#include "wakeconfirm/tracker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>

#include "support/netns.h"
#include "support/ok.h"
#include "support/wakeable_host.h"
#include "wol/wol.h"

namespace quillmere::wakeconfirm {
namespace {

using namespace std::chrono_literals;
using testing::NetNamespace;
using testing::WakeableHost;
using Ms = std::chrono::milliseconds;

constexpr char kMac[] = "02:77:00:00:00:09";
constexpr char kOtherMac[] = "02:77:00:00:00:0A";
constexpr IPv4 kAddress = {10, 77, 0, 9};

// Threads of this process named like the tracker's.
int TrackerThreads() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    n += comm == "wake-confirm";
  }
  return n;
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host_ = NetNamespace::Create(&why);
    if (host_) lan_ = NetNamespace::Create(&why);
    if (!host_ || !lan_) GTEST_SKIP() << why;
    ASSERT_EQ(testing::ConnectVeth(*host_, "lan0", "10.77.0.1/24", *lan_, "peer0", ""), "");
    host_->Run([&] { lanIndex_ = static_cast<int>(if_nametoindex("lan0")); });
  }

  // The sleeping computer: `mac` on peer0, waking (or not) on its packet.
  void Computer(const char* mac, std::optional<Ms> wakeAfter) {
    ASSERT_EQ(lan_->Ip({"link", "set", "peer0", "address", mac}), "");
    computer_ = std::make_unique<WakeableHost>(*lan_, "peer0", "10.77.0.9/24", wakeAfter);
  }

  // Sends the magic packet for kMac to the LAN and starts watching for it,
  // both from the host namespace (the tracker's thread starts there).
  Wake WakeIt(Tracker& t, std::optional<IPv4> address, Ms window) {
    Wake out;
    host_->Run([&] {
      auto [res, err] = wol::Send(kMac, {"10.77.0.0/24"}, false);
      EXPECT_OK(err);
      Wake w;
      w.mac = kMac;
      Target target;
      target.mac = *base::ParseMAC(kMac);
      target.interfaces = {lanIndex_};
      target.address = address;
      target.ports = {22};
      target.window = window;
      out = t.Start(std::move(w), std::move(target));
    });
    return out;
  }

  Wake Outcome(Tracker& t, uint64_t id, Ms within) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    auto got = t.Await(ctx, id);
    cancel();
    EXPECT_OK(got);
    return got.ok() && *got ? **got : Wake{};
  }

  Hooks Fast() {
    Hooks h;
    h.interval = 500ms;
    return h;
  }

  std::unique_ptr<NetNamespace> host_, lan_;
  std::unique_ptr<WakeableHost> computer_;
  int lanIndex_ = 0;
};

TEST_F(Watch, Outcomes) {
  struct Case {
    const char* name;
    const char* peerMac;          // the MAC on peer0
    std::optional<Ms> wakeAfter;  // after its packet; never when absent
    const char* neighbour;        // the host's entry for 10.77.0.9 before the wake, if any
    bool fromSettings;            // the settings give 10.77.0.9
    bool addressUp;               // peer0 holds 10.77.0.9 from the start
    Ms window;
    wakeconfirm::Outcome want;
  } cases[] = {
      {"wakes after a delay", kMac, 1200ms, nullptr, true, false, 5s, Outcome::kConfirmed},
      {"the neighbour table names it", kMac, 300ms, "stale", false, false, 5s, Outcome::kConfirmed},
      {"its NIC answers ARP in its sleep", kMac, std::nullopt, "permanent", true, false, 2500ms,
       Outcome::kNotConfirmed},
      {"no address is known", kMac, 300ms, nullptr, false, false, 1500ms, Outcome::kNoAddress},
      {"another device holds its address", kOtherMac, std::nullopt, nullptr, true, true, 5s,
       Outcome::kAddressTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) SetUp();  // fresh namespaces for each case
    Computer(c.peerMac, c.wakeAfter);
    if (c.addressUp) {
      ASSERT_EQ(lan_->Ip({"addr", "add", "10.77.0.9/24", "dev", "peer0"}), "");
    }
    if (c.neighbour) {
      ASSERT_EQ(host_->Ip({"neigh", "replace", "10.77.0.9", "lladdr", kMac, "dev", "lan0", "nud",
                           c.neighbour}),
                "");
    }
    Tracker t(nullptr, Fast());
    auto started = std::chrono::steady_clock::now();
    Wake w = WakeIt(t, c.fromSettings ? std::optional(kAddress) : std::nullopt, c.window);
    EXPECT_EQ(w.outcome, Outcome::kPending);
    Wake got = Outcome(t, w.id, c.window + 3s);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(OutcomeName(got.outcome), OutcomeName(c.want));
    switch (c.want) {
      case Outcome::kConfirmed: {
        EXPECT_EQ(got.address, "10.77.0.9");
        auto woke = computer_->WokeAt();
        ASSERT_TRUE(woke);
        // The answer follows the wake within a probe interval and the
        // kernel's next ARP attempt (a second apart).
        EXPECT_LT(took, *woke - started + 2s);
        auto tookSeconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
        EXPECT_LE(got.seconds, tookSeconds);
        EXPECT_GE(got.seconds, tookSeconds - 1);
        // The first answer ends the probes.
        int syns = computer_->Syns();
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(computer_->Syns(), syns);
        break;
      }
      case Outcome::kNotConfirmed:
        // It did probe (its frames reached the NIC), once per interval.
        EXPECT_GE(computer_->Syns(), 2);
        EXPECT_LE(computer_->Syns(), 6);
        EXPECT_GE(took, c.window);
        break;
      case Outcome::kAddressTaken:
        EXPECT_EQ(got.address, "10.77.0.9");
        EXPECT_EQ(got.otherMAC, kOtherMac);
        break;
      default:
        EXPECT_GE(took, c.window);
        EXPECT_EQ(got.address, "");
    }
    // Nothing runs once nothing is watched.
    for (int i = 0; i < 100 && TrackerThreads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TrackerThreads(), 0);
    computer_.reset();
  }
}

// A second wake for the same computer restarts its window: the first
// window ends before the computer wakes, the second does not.
TEST_F(Watch, ASecondWakeRestartsTheWindow) {
  Computer(kMac, 2500ms);
  Tracker t(nullptr, Fast());
  auto started = std::chrono::steady_clock::now();
  Wake first = WakeIt(t, kAddress, 2s);
  std::this_thread::sleep_for(1500ms);
  Wake second = WakeIt(t, kAddress, 3s);
  EXPECT_EQ(second.id, first.id);
  Wake got = Outcome(t, first.id, 5s);
  EXPECT_EQ(OutcomeName(got.outcome), "confirmed");
  // Counted from the second wake's packets.
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started - 1500ms);
  EXPECT_LE(got.seconds, since.count());
  EXPECT_GE(got.seconds, since.count() - 1);
  EXPECT_EQ(t.Recent().size(), 1u);
}

// Stopping ends the watch at once: no wait for the window, no probe after.
TEST_F(Watch, StopEndsTheWatchAtOnce) {
  Computer(kMac, std::nullopt);
  ASSERT_EQ(host_->Ip({"neigh", "replace", "10.77.0.9", "lladdr", kMac, "dev", "lan0", "nud",
                       "permanent"}),
            "");
  Tracker t(nullptr, Fast());
  Wake w = WakeIt(t, kAddress, 30s);
  std::this_thread::sleep_for(1200ms);
  ASSERT_GE(computer_->Syns(), 2);
  auto before = std::chrono::steady_clock::now();
  t.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_EQ(TrackerThreads(), 0);
  int syns = computer_->Syns();
  Wake got = Outcome(t, w.id, 1s);
  EXPECT_EQ(OutcomeName(got.outcome), "pending");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(computer_->Syns(), syns);
}

}  // namespace
}  // namespace quillmere::wakeconfirm
