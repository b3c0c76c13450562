// The power-off request against a stand-in logind on a private bus.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "poweroff/poweroff.h"
#include "support/dbus_logind.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::poweroff {
namespace {

using testing::DbusLogind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogindInhibitor;

// Whether a library whose file name contains `name` is mapped into this
// process.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(name) != std::string::npos;
}

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class PowerOffViaLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    logind_ = DbusLogind::Start(&why);
    if (!logind_) GTEST_SKIP() << why;
    hooks_ = std::make_unique<ScopedPowerOffHooks>(
        PowerOffHooks{.connectBus = BusAt(logind_->address()), .powerOff = nullptr});
  }

  // PowerOff, checking that it leaves no connection behind, nor the bus
  // client loaded for it.
  base::Error Run() {
    int before = OpenFds();
    base::Error err = PowerOff();
    EXPECT_EQ(OpenFds(), before) << "bus connection left open";
    EXPECT_FALSE(Mapped("libsystemd")) << "bus client left loaded";
    return err;
  }

  std::vector<std::string> Calls() {
    std::string err;
    auto calls = logind_->Calls(&err);
    EXPECT_EQ(err, "");
    return calls;
  }

  std::unique_ptr<DbusLogind> logind_;
  std::unique_ptr<ScopedPowerOffHooks> hooks_;
};

TEST_F(PowerOffViaLogind, InhibitorsDecideWhetherPowerOffIsRequested) {
  struct Case {
    const char* name;
    std::vector<LogindInhibitor> rows;
    bool refused;
  } cases[] = {
      {"none", {}, false},
      {"blocking shutdown", {{"shutdown:sleep", "backup", "copying", "block", 0, 42}}, true},
      {"delaying shutdown", {{"shutdown:sleep", "sync", "flushing", "delay", 1000, 43}}, false},
      {"blocking sleep only", {{"sleep", "player", "playing", "block", 1000, 44}}, false},
      {"power key", {{"handle-power-key:shutdown", "desktop", "keys", "block", 1000, 45}}, true},
      {"block-weak", {{"shutdown", "updater", "installing", "block-weak", 0, 46}}, true},
      {"other case",
       {{"Shutdown", "x", "y", "block", 0, 47}, {"shutdown", "x", "y", "Block", 0, 48}},
       false},
      {"blocker after others",
       {{"shutdown", "a", "b", "delay", 0, 1},
        {"idle", "c", "d", "block", 0, 2},
        {"sleep:shutdown", "é \"quoted\"", "d", "block", 0, 3}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(logind_->SetInhibitors(c.rows), "");
    ASSERT_EQ(logind_->ClearCalls(), "");
    base::Error err = Run();
    if (c.refused) {
      EXPECT_TRUE(err.SameAs(ErrShutdownInhibited)) << err.Message();
      EXPECT_THAT(Calls(), ElementsAre("ListInhibitors()"));
    } else {
      EXPECT_OK(err);
      EXPECT_THAT(Calls(), ElementsAre("ListInhibitors()", "PowerOffWithFlags(1)"));
    }
  }
}

TEST_F(PowerOffViaLogind, FailedOrMalformedAnswersRefuse) {
  struct Case {
    const char* name;
    const char* method;
    const char* out;
    const char* code;
    std::vector<std::string> calls;
  } cases[] = {
      {"list error",
       "ListInhibitors",
       "a(ssssuu)",
       "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')",
       {"ListInhibitors()"}},
      {"wrong row type",
       "ListInhibitors",
       "a(ssss)",
       "ret = [('shutdown', 'a', 'b', 'delay')]",
       {"ListInhibitors()"}},
      {"trailing value",
       "ListInhibitors",
       "a(ssssuu)s",
       "ret = ([], 'extra')",
       {"ListInhibitors()"}},
      {"power-off refused",
       "PowerOffWithFlags",
       "",
       "raise dbus.exceptions.DBusException('busy', "
       "name='org.freedesktop.login1.OperationInProgress')",
       {"ListInhibitors()", "PowerOffWithFlags(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(logind_->SetInhibitors({}), "");
    testing::CommandResult r = logind_->Busctl(
        {"call", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
         "AddMethod", "sssss", "org.freedesktop.login1.Manager", c.method,
         c.method == std::string("PowerOffWithFlags") ? "t" : "", c.out, c.code});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(logind_->ClearCalls(), "");
    base::Error err = Run();
    EXPECT_TRUE(err.SameAs(ErrShutdownInhibited)) << err.Message();
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(PowerOffViaLogind, UnreachableBusMakesNoCall) {
  ScopedPowerOffHooks elsewhere(
      {.connectBus = BusAt("unix:path=/nonexistent/quillmere/bus"), .powerOff = nullptr});
  auto start = std::chrono::steady_clock::now();
  base::Error err = Run();
  EXPECT_TRUE(err.SameAs(ErrShutdownInhibited));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(PowerOffViaLogind, UnansweredInhibitorListTimesOutWithoutPowerOff) {
  // The mock answers after 11 s, past the 10-second limit; any power-off
  // request sent after that answer would show in the calls read below,
  // which the stalled mock can only give once it is done.
  ASSERT_EQ(logind_->DelayListInhibitors(11), "");
  auto start = std::chrono::steady_clock::now();
  base::Error err = Run();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.SameAs(ErrShutdownInhibited));
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(10900));
  EXPECT_THAT(Calls(), ElementsAre("ListInhibitors()"));
}

TEST(PowerOffSilentBus, DeadlineCoversTheConnectionHandshake) {
  // A socket that accepts connections (the kernel's backlog does) but never
  // says a word, like a wedged bus daemon.
  testing::TempDir dir;
  std::string path = dir / "silent.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  ScopedPowerOffHooks hooks({.connectBus = BusAt("unix:path=" + path), .powerOff = nullptr});
  int before = OpenFds();
  auto start = std::chrono::steady_clock::now();
  base::Error err = PowerOff();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.SameAs(ErrShutdownInhibited));
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(10900));
  EXPECT_EQ(OpenFds(), before);
  close(listener);
}

}  // namespace
}  // namespace quillmere::poweroff
