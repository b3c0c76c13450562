// The notifier against a real datagram socket standing in for the service
// manager's notification socket.
#include "agent/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillmere::agent {
namespace {

// Binds a datagram socket and points NOTIFY_SOCKET at it for the test's
// lifetime: a path, or with `abstract` a name in the abstract namespace
// ("@name" in the variable).
class FakeManager {
 public:
  explicit FakeManager(bool abstract = false) : path_(dir_ / "notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof addr;
    std::string where = path_;
    if (abstract) {
      std::string name = "quillmere-notify-test-" + std::to_string(::getpid());
      where = "@" + name;
      name.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
      path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ADD_FAILURE() << "cannot bind " << where;
    }
    ::setenv("NOTIFY_SOCKET", where.c_str(), 1);
  }
  ~FakeManager() {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
  }

  // The next message, or nothing when none arrives within `waitMs`.
  std::optional<std::string> Next(int waitMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Every message sent before a marker that the test sends last; shows that
  // nothing else (a duplicate, a stray line) reached the manager.
  std::vector<std::string> DrainUntilMarker(Notifier& n) {
    n.Status("marker");
    std::vector<std::string> got;
    for (;;) {
      auto m = Next();
      if (!m || *m == "STATUS=marker") break;
      got.push_back(*m);
    }
    return got;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Notifier, SendsExactMessagesAndSkipsRepeatedStatus) {
  FakeManager manager;
  Notifier n;
  n.Ready();
  n.Status(kStatusDormant);
  n.Status(kStatusDormant);  // unchanged: not sent again
  n.Status(kStatusConnecting);
  n.Status(kStatusConnecting);
  n.Status(kStatusConnected);
  n.Status(kStatusConnecting);  // a change back is a change
  n.Stopping();
  std::vector<std::string> want = {
      "READY=1",
      "STATUS=Dormant: waiting for a link (quillmere-agent link)",
      "STATUS=Linked, connecting to the cloud",
      "STATUS=Linked and connected",
      "STATUS=Linked, connecting to the cloud",
      "STOPPING=1",
  };
  EXPECT_EQ(manager.DrainUntilMarker(n), want);
}

TEST(Notifier, LineBreakCannotAddAnAssignment) {
  FakeManager manager;
  Notifier n;
  n.Status("bad\nREADY=1\nMAINPID=1");
  EXPECT_EQ(manager.DrainUntilMarker(n), std::vector<std::string>{"STATUS=bad READY=1 MAINPID=1"});
}

TEST(Notifier, WithoutManagerNothingIsSentOrRemembered) {
  FakeManager manager;
  Notifier n;
  ::unsetenv("NOTIFY_SOCKET");
  n.Ready();
  n.Status(kStatusInvalid);
  n.Stopping();
  // The manager appears (a later start under systemd): the status that was
  // never delivered must still go out, and nothing sent earlier arrives.
  FakeManager later;
  n.Status(kStatusInvalid);
  EXPECT_EQ(
      later.DrainUntilMarker(n),
      std::vector<std::string>{"STATUS=Invalid binding: MQTT blocked; see quillmere-agent status"});
  EXPECT_FALSE(manager.Next(0).has_value());
}

TEST(Notifier, AbstractSocketNameIsHonoured) {
  FakeManager manager(/*abstract=*/true);
  Notifier n;
  n.Ready();
  EXPECT_EQ(manager.Next(), "READY=1");
}

TEST(Notifier, ProcessWideCallsReachTheManager) {
  FakeManager manager;
  NotifyReady();
  NotifyStatus(kStatusRestarting);
  NotifyStatus(kStatusRestarting);
  NotifyStopping();
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "STATUS=Restarting once to see the new host key");
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_FALSE(manager.Next(100).has_value());
}

}  // namespace
}  // namespace quillmere::agent
