// UniqueFd and ScopeExit: what they close or run, and what they leave alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/scope_exit.h"
#include "base/unique_fd.h"

namespace quillmere::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  Pipe p;
  const int a = p.fds[0], b = p.fds[1];
  {
    UniqueFd owner(a);
    EXPECT_EQ(owner.get(), a);
    EXPECT_TRUE(owner.valid());
  }
  EXPECT_FALSE(IsOpen(a)) << "destruction closes";

  UniqueFd first(b);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_TRUE(IsOpen(b)) << "a move does not close";
  UniqueFd& alias = second;  // spelled so that no compiler flags the self-move
  second = std::move(alias);
  EXPECT_TRUE(IsOpen(b)) << "a move onto itself keeps the descriptor";
  second.reset(b);
  EXPECT_TRUE(IsOpen(b)) << "resetting to the same descriptor keeps it";

  Pipe q;
  UniqueFd other(q.fds[0]);
  other = std::move(second);
  EXPECT_FALSE(IsOpen(q.fds[0])) << "move assignment closes the descriptor it replaces";
  EXPECT_EQ(other.get(), b);

  int kept = other.release();
  EXPECT_EQ(kept, b);
  EXPECT_FALSE(other.valid());
  other.reset();
  EXPECT_TRUE(IsOpen(b)) << "release gives the descriptor up without closing it";

  other.reset(q.fds[1]);
  other.reset(kept);
  EXPECT_FALSE(IsOpen(q.fds[1])) << "reset closes the previous descriptor";
  other.reset();
  EXPECT_FALSE(IsOpen(b));

  // Owners go out of scope on error paths that still read errno: even a
  // close that fails (here the number was closed behind the owner's back)
  // leaves it as it was.
  Pipe r;
  ::close(r.fds[0]);
  UniqueFd stale(r.fds[0]);
  errno = EACCES;
  stale.reset();
  EXPECT_EQ(errno, EACCES) << "closing leaves errno as the caller set it";
  ::close(r.fds[1]);
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessDismissed) {
  std::vector<const char*> ran;
  auto leaveEarly = [&](bool early) {
    ScopeExit guard([&] { ran.push_back("early return"); });
    if (early) return;
    guard.Dismiss();
  };
  leaveEarly(true);
  leaveEarly(false);
  try {
    ScopeExit guard([&] { ran.push_back("exception"); });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, (std::vector<const char*>{"early return", "exception"}));
}

}  // namespace
}  // namespace quillmere::base
