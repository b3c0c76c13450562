// The control-channel server when the process runs out of descriptors: a
// burst of clients must not cost the daemon its control channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "fake_daemon.h"
#include "ipc/protocol.h"
#include "raw_client.h"
#include "support/temp_dir.h"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;

// Fills this process's descriptor table up to a lowered limit, and gives
// everything back when it ends.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorShortage() { Release(); }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

bool WaitLogged(testing::FakeDaemon& d, const std::string& prefix) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    for (const auto& line : d.Logged()) {
      if (line.starts_with(prefix)) return true;
    }
  }
  return false;
}

TEST(ServerShortageTest, AcceptingResumesOnceDescriptorsComeBack) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker opens a pipe to test whether an object's
  // memory is readable; with the table full every virtual call then reports
  // an invalid vptr. The plain and thread-checked builds run this test.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  testing::TempDir dir;
  std::string path = dir / "agent.sock";
  testing::RecordingHandler handler;
  StatusPayload s;
  s.state = "linked";
  handler.SetStatus(s);
  testing::FakeDaemon daemon(handler, path);
  daemon.Start();

  // The client's socket exists before the table fills up; only the server's
  // side of the connection finds no descriptor.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  {
    DescriptorShortage shortage;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const char req[] = "{\"op\":\"get_status\",\"id\":\"1\"}\n";
    EXPECT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), ssize_t(sizeof req - 1))
        << "the server gave up and reset the connection";
    ASSERT_TRUE(WaitLogged(daemon, "W Falha ao aceitar conexão local: accept "))
        << "the server never ran short";
    EXPECT_TRUE(daemon.Results().empty()) << "the server gave up";
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1) << "no answer once descriptors came back";
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  ASSERT_GT(n, 0) << "the server gave up and reset the connection";
  std::string got(buf, size_t(n));
  EXPECT_NE(got.find(R"("type":"result")"), std::string::npos) << got;
  // And it goes on accepting.
  testing::RawClient next(path);
  ASSERT_TRUE(next.Send("{\"op\":\"get_status\"}\n"));
  auto line = next.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("type":"result")"), std::string::npos) << *line;
  EXPECT_FALSE(daemon.Stop().Message().empty());
  EXPECT_EQ(daemon.Results().size(), 1u);
}

}  // namespace
}  // namespace quillmere::ipc
