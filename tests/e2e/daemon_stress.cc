// Stress runs of the whole daemon, started by hand through scripts/stress and
// never by ctest: many broker restarts under a linked daemon, and a flood of
// control-channel clients. Each run prints a line of figures starting with
// "stress:". Counts come from the environment (QM_STRESS_RESTARTS,
// QM_STRESS_COMMANDS, QM_STRESS_CLIENTS).
#include <fcntl.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "daemon_fixture.h"

namespace quillmere {
namespace {

// Counted in the daemon's output to tell each connection to the broker. Linking logs it once, so
// after r restarts the test waits for r + 1 appearances.
constexpr char kConnected[] = "Conectado ao IoT Core e inscrito no topico de comandos";
constexpr uid_t kNobody = 65534;
// The oversized clients send 4000 bytes past this value. If the daemon's limit changes, this must
// follow it, or those clients would be answered instead of dropped.
constexpr size_t kMaxMessageBytes = 65536;  // the control channel's line limit

// Unset or empty variables give the fallback. A non-numeric value goes through atoi and gives 0,
// so QM_STRESS_RESTARTS=abc runs zero rounds.
int Param(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Counts the entries of /proc/<pid>/fd. An error opening or advancing the iterator ends the count
// instead of throwing, so a vanished process yields 0.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Each search restarts one character past the last hit, so overlapping matches count: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The daemon's output lands in a file; like BackgroundProcess::WaitFor this
// looks again every 20 ms until the deadline.
bool WaitCount(const testing::BackgroundProcess& d, const std::string& needle, size_t n,
               std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The output is checked at least once, even when the deadline has already passed.
  do {
    if (Count(d.out(), needle) >= n) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string MacFor(int seq) {
  // Puts the sequence number's low 16 bits into the last two bytes: 258 gives 02:00:00:00:01:02.
  // Numbers up to 65535 stay distinct, so each command has its own MAC.
  return fmt::format("02:00:00:00:{:02X}:{:02X}", seq >> 8, seq & 0xff);
}

// In a magic packet, bytes 0–5 are the 0xFF sync run and bytes 6–11 the first copy of the target
// address. Anything shorter is keyed as "(short)" rather than read out of range.
std::string MacOf(const std::vector<uint8_t>& packet) {
  if (packet.size() < 12) return "(short)";
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", packet[6], packet[7], packet[8],
                     packet[9], packet[10], packet[11]);
}

using DaemonStress = DaemonE2E;

TEST_F(DaemonStress, BrokerRestartsUnderALinkedDaemon) {
  const int restarts = Param("QM_STRESS_RESTARTS", 100);
  const int perRound = Param("QM_STRESS_COMMANDS", 2);
  auto daemon = StartDaemon();
  {
    // The subscription lives only inside this block. It serves to see the first shadow update
    // after linking, before any restart.
    auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
    LINK_AND_WAIT_ONLINE(daemon, shadow);
  }
  ASSERT_TRUE(WaitCount(*daemon, kConnected, 1, 10s));

  // Counts packets per MAC. Since each MAC belongs to one command, a second packet for a MAC is a
  // command executed twice.
  std::map<std::string, int> packets;  // per MAC (one MAC per command)
  int published = 0, unexpected = 0;
  long rssFirst = 0;
  std::chrono::steady_clock::duration slowest{}, total{};
  auto began = std::chrono::steady_clock::now();
  for (int round = 1; round <= restarts; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    // Timing starts before the restart, so each measured span covers the broker going down and the
    // daemon reconnecting.
    broker_->Restart();
    // The first reconnection comes within 30 s, a second one within 60 s more.
    ASSERT_TRUE(WaitCount(*daemon, kConnected, round + 1, 120s))
        << "no reconnection after restart " << round << "\n"
        << daemon->err();
    auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    total += took;
    // The baseline is taken after the first reconnection, so memory that the reconnect path
    // allocates once is not counted as drift.
    if (round == 1) rssFirst = testing::ProcStatusKb(daemon->pid(), "VmRSS:");

    std::set<std::string> waiting;
    for (int j = 0; j < perRound; ++j) {
      // published is also the MAC sequence, so MACs never repeat across rounds. Command ids
      // w-<round>-<j> are likewise unique over the run.
      std::string mac = MacFor(++published);
      ASSERT_TRUE(
          broker_->Publish("quillmere/thing-e2e/commands",
                           Signed("wake", fmt::format("w-{}-{}", round, j), "ep-other", mac)));
      waiting.insert(mac);
    }
    // Packets may arrive in any order. One for a MAC already erased still raises unexpected.
    while (!waiting.empty()) {
      auto p = peer_->Next(10s);
      ASSERT_TRUE(p) << "round " << round << ": " << waiting.size() << " command(s) not executed";
      std::string mac = MacOf(p->bytes);
      // The count is raised before the comparison, so the first arrival makes 1 and is not
      // unexpected.
      if (++packets[mac] > 1) ++unexpected;
      waiting.erase(mac);
    }
  }
  // Late duplicates would come now.
  while (auto p = peer_->Next(2s)) {
    ++packets[MacOf(p->bytes)];
    ++unexpected;
  }
  long rssEnd = testing::ProcStatusKb(daemon->pid(), "VmRSS:");
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  int executedOnce = 0;
  // With restarts=100 and perRound=2, passing needs 200 MACs seen exactly once.
  for (const auto& [mac, n] : packets) executedOnce += n == 1;
  // Percentage change from the first reading: 20000 kB to 20800 kB gives +4.00%, under the 5%
  // bound. A first reading of 0 or less leaves drift at 0.
  double drift = rssFirst > 0 ? 100.0 * double(rssEnd - rssFirst) / double(rssFirst) : 0;
  // std::max(restarts, 1) keeps the mean from dividing by zero when zero rounds are asked for.
  std::printf(
      "stress: broker restarts=%d in %.0fs, reconnect mean=%.2fs max=%.2fs; wake commands "
      "published=%d executed once=%d extra packets=%d; daemon RSS after first reconnect=%ld kB "
      "end=%ld kB drift=%+.2f%%\n",
      restarts, seconds, std::chrono::duration<double>(total).count() / std::max(restarts, 1),
      std::chrono::duration<double>(slowest).count(), published, executedOnce, unexpected, rssFirst,
      rssEnd, drift);
  EXPECT_EQ(executedOnce, published);
  EXPECT_EQ(unexpected, 0);
  EXPECT_LT(drift, 5.0);
  // One emission log line per command is expected, matching the packet counts above.
  EXPECT_EQ(Count(daemon->out(), "Magic packet emitido command_id="), size_t(published));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

// --- control-channel flood ---------------------------------------------------

enum class Kind { kGood, kGarbageThenGood, kOversized, kUnknownOp, kBadSchema, kSilent, kNobody };

// Six of every ten clients are special, one per kind; the other four are good. With 1000 clients
// that makes 400 good and 100 of each other kind.
Kind KindOf(int i) {
  switch (i % 10) {
    case 0:
      return Kind::kGarbageThenGood;
    case 1:
      return Kind::kOversized;
    case 2:
      return Kind::kNobody;
    case 3:
      return Kind::kUnknownOp;
    case 4:
      return Kind::kBadSchema;
    case 5:
      return Kind::kSilent;
    default:
      return Kind::kGood;
  }
}

// Returns the descriptor or a negative errno, so callers can tell EACCES apart. The path is
// truncated to fit sun_path with its terminator.
int Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Partial sends loop on the remainder. MSG_NOSIGNAL makes a send to a peer that has closed, such
// as the daemon dropping an oversized client, fail with EPIPE instead of raising SIGPIPE in the
// test.
bool SendAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads `lines` lines or up to the end of the stream, whichever comes first,
// each wait bounded by `timeout`. nullopt on a time-out.
std::optional<std::vector<std::string>> ReadLines(int fd, size_t lines,
                                                  std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  std::string buf;
  char chunk[4096];
  // A count of 0 would return at once without reading, which is why the caller asks for at least
  // 1.
  while (out.size() < lines) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(timeout.count()));
    // Only a wait that sees nothing gives nullopt. An error or end of stream returns whatever
    // lines were gathered.
    if (r == 0) return std::nullopt;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    for (size_t lf; out.size() < lines && (lf = buf.find('\n')) != std::string::npos;) {
      out.push_back(buf.substr(0, lf));
      buf.erase(0, lf + 1);
    }
  }
  // Leftover bytes become one more element, whether a fragment without a line feed or data past
  // the wanted count. A good client that receives two lines in one chunk thus fails its size
  // check.
  if (!buf.empty()) out.push_back(buf);
  return out;
}

// A forked child that connects as `nobody`. With `override` it keeps the
// right to pass the socket's file permissions, so that only the daemon's own
// peer check stands in its way. Exit status: 0 connected and closed without a
// byte, 1 connect refused by permissions, 2 got an answer, 3 other failure.
pid_t ForkNobody(const std::string& path, bool override) {
  // The parent returns here; only the child runs on.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close_range(3, ~0U, 0);
  // Keeping capabilities across the switch from root to nobody is what lets the capset below grant
  // CAP_DAC_OVERRIDE after setuid.
  if (override && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(3);
  // Groups and gid are dropped before setuid, since after it the process lacks the privilege to
  // change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
  if (override) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    // Only CAP_DAC_OVERRIDE, which sits in the low 32-bit word; the second word stays zero.
    d[0].effective = d[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &h, d) != 0) _exit(3);
  }
  // Nothing here allocates: the parent has other threads.
  int fd = Dial(path);
  // EACCES from connect means the socket file's permissions refused the uid.
  if (fd == -EACCES) _exit(1);
  if (fd < 0) _exit(3);
  static const char req[] = "{\"op\":\"get_status\",\"id\":\"n\"}\n";
  (void)SendAllBytes(fd, std::string_view(req, sizeof req - 1));
  pollfd p{fd, POLLIN, 0};
  // No reply within 10 s gives 3. A byte means the daemon answered (2). End of stream without a
  // byte gives 0, which the flood counts as refused.
  if (::poll(&p, 1, 10'000) != 1) _exit(3);
  char byte;
  _exit(::read(fd, &byte, 1) > 0 ? 2 : 0);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Signal deaths map to 128 + signal number, so a crashed child never looks like one of the
  // statuses 0–3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DaemonStress, ControlChannelFlood) {
  const int clients = Param("QM_STRESS_CLIENTS", 1000);
  auto daemon = StartDaemon();
  {
    auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
    LINK_AND_WAIT_ONLINE(daemon, shadow);
  }
  // What the service manager gives the daemon by default; the flood itself
  // needs more than that on this side.
  rlimit daemonLimit{1024, 1024};
  rlimit hard{};
  // The daemon's soft limit is set to 1024 and its hard limit kept. The test's own soft limit is
  // then raised to that hard limit, so it can hold every client socket.
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &hard), 0);
  daemonLimit.rlim_max = hard.rlim_max;
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &daemonLimit, nullptr), 0);
  rlimit mine{hard.rlim_max, hard.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  // Without a way past the socket's permissions, an unprivileged user cannot
  // even connect.
  EXPECT_EQ(WaitChild(ForkNobody(socket_, false)), 1);

  // The baselines are taken after one request has been served, with the daemon otherwise idle.
  ASSERT_EQ(Cli({"status"}).status, 0);
  const size_t fdsBefore = OpenDescriptors(daemon->pid());
  const long threadsBefore = testing::ProcStatusKb(daemon->pid(), "Threads:");

  auto began = std::chrono::steady_clock::now();
  // Indexed by client number; nobody slots stay -1 because those clients are forked instead.
  std::vector<int> fds(clients, -1);
  std::vector<pid_t> nobodies;
  int dialFailures = 0;
  for (int i = 0; i < clients; ++i) {
    if (KindOf(i) == Kind::kNobody) {
      nobodies.push_back(ForkNobody(socket_, true));
      continue;
    }
    fds[i] = Dial(socket_);
    if (fds[i] < 0) ++dialFailures;
  }
  ASSERT_EQ(dialFailures, 0);
  // Connections are accepted on the daemon's own time; wait until it holds
  // all of them at once.
  const size_t held =
      std::min(fdsBefore + size_t(clients) - nobodies.size(), size_t(daemonLimit.rlim_cur));
  // held is the baseline plus one per dialed client, capped at the soft limit. For example, 20
  // before, 1000 clients and 100 nobodies give min(920, 1024) = 920.
  size_t fdsPeak = OpenDescriptors(daemon->pid());
  for (auto until = std::chrono::steady_clock::now() + 5s;
       fdsPeak < held && std::chrono::steady_clock::now() < until;
       fdsPeak = OpenDescriptors(daemon->pid())) {
    std::this_thread::sleep_for(20ms);
  }
  const long threadsPeak = testing::ProcStatusKb(daemon->pid(), "Threads:");

  const std::string oversized(kMaxMessageBytes + 4000, 'x');
  for (int i = 0; i < clients; ++i) {
    std::string req;
    switch (KindOf(i)) {
      case Kind::kGood:
        req = fmt::format(R"({{"op":"get_status","id":"g{}"}})"
                          "\n",
                          i);
        break;
      case Kind::kGarbageThenGood:
        // A broken prefix followed by 0–96 DEL bytes on its own line. The daemon must answer
        // bad_request and still serve the good line after it.
        req = std::string("\x01\xff{\"op\":", 7) + std::string(i % 97, '\x7f') + "\n" +
              fmt::format(R"({{"op":"get_status","id":"g{}"}})"
                          "\n",
                          i);
        break;
      case Kind::kOversized:
        req = oversized + "\n";
        break;
      case Kind::kUnknownOp:
        req = fmt::format(R"({{"op":"frobnicate","id":"u{}"}})"
                          "\n",
                          i);
        break;
      case Kind::kBadSchema:
        req = fmt::format(R"({{"op":"get_status","id":"s{}","schema_version":"9"}})"
                          "\n",
                          i);
        break;
      case Kind::kSilent:
      case Kind::kNobody:
        break;
    }
    // Every request is sent before any reply is read, so the daemon holds all connections with
    // data pending at once.
    if (fds[i] >= 0 && !req.empty()) (void)SendAllBytes(fds[i], req);
  }

  std::map<std::string, int> wrong;  // what went wrong, by kind of client
  int answered = 0;
  for (int i = 0; i < clients; ++i) {
    if (fds[i] < 0) continue;
    Kind k = KindOf(i);
    // Silent clients close without sending a byte; only the descriptor check later covers them.
    if (k == Kind::kSilent) {
      ::close(fds[i]);
      continue;
    }
    // Oversized clients expect no reply but end of stream. want is raised to 1 so ReadLines waits
    // for that end instead of returning at once.
    size_t want = k == Kind::kGarbageThenGood ? 2 : k == Kind::kOversized ? 0 : 1;
    auto lines = ReadLines(fds[i], std::max<size_t>(want, 1), 10s);
    ::close(fds[i]);
    if (!lines) {
      ++wrong[fmt::format("client kind {} got no answer in time", int(k))];
      continue;
    }
    auto field = [](const std::string& line, const char* key) {
      // With exceptions off, bad input yields a discarded value instead of throwing.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains(key)) return std::string("(none)");
      // Non-string values are dumped as JSON, so 5 and "5" differ.
      return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
    };
    auto code = [&](const std::string& line) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      return j.is_discarded() ? std::string("(bad json)")
                              : j.value(nlohmann::json::json_pointer("/error/code"), "");
    };
    std::string got = fmt::format("{}", fmt::join(*lines, " | "));
    bool ok = false;
    switch (k) {
      case Kind::kGood:
        ok = lines->size() == 1 && field((*lines)[0], "type") == "result" &&
             field((*lines)[0], "id") == fmt::format("g{}", i);
        break;
      case Kind::kGarbageThenGood:
        ok = lines->size() == 2 && code((*lines)[0]) == "bad_request" &&
             field((*lines)[1], "type") == "result";
        break;
      case Kind::kOversized:
        ok = lines->empty();
        break;
      case Kind::kUnknownOp:
        ok = lines->size() == 1 && code((*lines)[0]) == "unknown_op";
        break;
      case Kind::kBadSchema:
        ok = lines->size() == 1 && code((*lines)[0]) == "schema_mismatch";
        break;
      default:
        break;
    }
    if (ok) {
      // Only clients that got at least one line count as answered; passing oversized clients add
      // nothing.
      answered += !lines->empty();
    } else {
      // Keyed by kind and reply text cut to 200 characters, so identical failures merge into one
      // entry with a count.
      ++wrong[fmt::format("kind {}: {}", int(k), got.substr(0, 200))];
    }
  }
  int refused = 0;
  for (pid_t p : nobodies) {
    int s = WaitChild(p);
    // 0 means a nobody client got past the file permissions and was closed without a byte, so the
    // daemon's peer check turned it away.
    if (s == 0) {
      ++refused;
    } else {
      ++wrong[fmt::format("unprivileged client exit status {}", s)];
    }
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // The daemon closes its side once it has read the end of each stream.
  size_t fdsAfter = OpenDescriptors(daemon->pid());
  // Polls until the count returns to the baseline, or 10 s pass.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       fdsAfter != fdsBefore && std::chrono::steady_clock::now() < until;
       fdsAfter = OpenDescriptors(daemon->pid())) {
    std::this_thread::sleep_for(50ms);
  }
  auto status = Cli({"status"});
  // Accept shortages counts the daemon's logged failures to accept a local connection, the sign
  // that it ran into its descriptor limit.
  std::printf(
      "stress: control clients=%d in %.1fs (answered=%d, unprivileged refused=%zu/%zu, "
      "wrong=%zu); daemon descriptors before=%zu peak=%zu after=%zu (limit %zu, accept "
      "shortages %zu); threads before=%ld peak=%ld\n",
      clients, seconds, answered, size_t(refused), nobodies.size(), wrong.size(), fdsBefore,
      fdsPeak, fdsAfter, size_t(daemonLimit.rlim_cur),
      Count(daemon->err(), "Falha ao aceitar conexão local"), threadsBefore, threadsPeak);
  for (const auto& [what, n] : wrong) ADD_FAILURE() << n << " x " << what;
  EXPECT_EQ(fdsAfter, fdsBefore);
  EXPECT_EQ(status.status, 0) << status.err << daemon->err();
  // "state: linked\n" is exactly 14 characters, so the prefix compares the whole first line.
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  // Past the descriptor limit the server waits for descriptors; it never
  // stops serving.
  EXPECT_EQ(daemon->err().find("Servidor de socket local encerrou"), std::string::npos)
      << daemon->err();
}

}  // namespace
}  // namespace quillmere
