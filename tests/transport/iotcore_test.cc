#include "transport/iotcore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/rand.h"
#include "support/mosquitto_broker.h"
#include "support/ok.h"
#include "support/test_ca.h"
#include "transport/documents.h"
#include "transport/platform.h"

namespace quillmere::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MosquittoBroker;
using testing::TestCA;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::minutes;

constexpr char kThing[] = "thing-1";

int64_t UnixNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the callbacks saw, for waiting on from the test thread.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::vector<std::string> lost;
  std::vector<std::string> messages;
  std::vector<std::pair<std::string, SteadyClock::duration>> retries;  // error, next wait

  template <class Pred>
  bool WaitFor(Pred pred, SteadyClock::duration timeout = seconds(15)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  void Install(Options& o) {
    o.OnConnected = [this] {
      std::lock_guard lock(mu);
      ++connected;
      cv.notify_all();
    };
    o.OnConnectionLost = [this](const base::Error& err) {
      std::lock_guard lock(mu);
      lost.push_back(err.Message());
      cv.notify_all();
    };
    o.OnReconnectFailed = [this](const base::Error& err, std::chrono::nanoseconds next) {
      std::lock_guard lock(mu);
      retries.emplace_back(err.Message(), std::chrono::duration_cast<SteadyClock::duration>(next));
      cv.notify_all();
    };
    o.OnMessage = [this](std::string_view payload) { AddMessage(payload); };
  }
  void AddMessage(std::string_view payload) {
    std::lock_guard lock(mu);
    messages.emplace_back(payload);
    cv.notify_all();
  }
};

// The client as its own handlers reach it: set once New has returned it.
class ClientSlot {
 public:
  void Set(std::shared_ptr<Client> c) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
  }
  std::shared_ptr<Client> Get() {
    std::lock_guard lock(mu_);
    return client_;
  }
  // Leaves the slot empty: the caller may hold the last reference.
  std::shared_ptr<Client> Take() {
    std::lock_guard lock(mu_);
    return std::move(client_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

// The shadow document with its last_seen replaced, checking that it lies
// within [from, to].
std::string NormalizeLastSeen(const std::string& doc, int64_t from, int64_t to) {
  auto parsed = base::ParseJson(doc);
  if (!parsed.ok()) return "unparsable: " + doc;
  int64_t seen = (*parsed)["state"]["reported"].value("last_seen", int64_t{-1});
  EXPECT_GE(seen, from);
  EXPECT_LE(seen, to);
  std::string needle = "\"last_seen\":" + std::to_string(seen);
  std::string out = doc;
  if (auto pos = out.find(needle); pos != std::string::npos) {
    out.replace(pos, needle.size(), "\"last_seen\":0");
  }
  return out;
}

// Always the longest wait a window allows.
class LongestWait : public base::Rand {
 public:
  LongestWait() : Rand(0) {}
  int64_t UpTo(int64_t n) override { return n; }
};

// The cloud side of a command round: on every online shadow of `thing` it
// publishes a command at once, from inside its message callback, the way a
// cloud that queued commands for an offline computer does.
class EagerCloud {
 public:
  EagerCloud(const MosquittoBroker& broker, const std::string& thing) {
    mosquitto_lib_init();
    commands_ = CommandsTopic(thing);
    mosq_ = mosquitto_new("eager-cloud", true, this);
    mosquitto_message_callback_set(mosq_, &EagerCloud::OnMessage);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<EagerCloud*>(self);
      std::lock_guard lock(c->mu_);
      c->subscribed_ = true;
      c->cv_.notify_all();
    });
    ok_ = mosquitto_tls_set(mosq_, broker.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr) ==
              MOSQ_ERR_SUCCESS &&
          mosquitto_connect(mosq_, broker.host().c_str(), broker.port(), 30) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS &&
          mosquitto_subscribe(mosq_, nullptr, ShadowTopic(thing).c_str(), 1) == MOSQ_ERR_SUCCESS;
  }
  ~EagerCloud() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool Ready() {
    std::unique_lock lock(mu_);
    return ok_ && cv_.wait_for(lock, seconds(10), [&] { return subscribed_; });
  }
  int sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  static void OnMessage(mosquitto* m, void* self, const mosquitto_message* msg) {
    auto* c = static_cast<EagerCloud*>(self);
    std::string_view doc(static_cast<const char*>(msg->payload), msg->payloadlen);
    if (doc.find("\"online\":true") == std::string_view::npos) return;
    std::lock_guard lock(c->mu_);
    std::string cmd = "cmd-" + std::to_string(++c->sent_);
    mosquitto_publish(m, nullptr, c->commands_.c_str(), static_cast<int>(cmd.size()), cmd.data(), 1,
                      false);
  }

  mosquitto* mosq_ = nullptr;
  std::string commands_;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  int sent_ = 0;
};

// Forwards TCP connections from a loopback port to the broker, each chunk
// `delay` late in either direction: the agent's long way to the broker,
// beside a cloud that sits next to it.
class DelayingProxy {
 public:
  DelayingProxy(int target_port, milliseconds delay) : target_(target_port), delay_(delay) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~DelayingProxy() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(fd_);
    for (int fd : open_) close(fd);
  }
  int port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  void Accept() {
    for (;;) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_);
      connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      std::lock_guard lock(mu_);
      open_.insert(open_.end(), {client, broker});
      if (stopping_) shutdown(client, SHUT_RDWR);
      threads_.emplace_back([this, client, broker] { Pump(client, broker); });
      threads_.emplace_back([this, client, broker] { Pump(broker, client); });
    }
  }
  void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      std::this_thread::sleep_for(delay_);
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    shutdown(to, SHUT_WR);
  }

  int target_;
  milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> threads_;  // Accept() adds to it under mu_
};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class IotCoreTest : public ::testing::Test {
 protected:
  Options BaseOptions() {
    Options o;
    o.Endpoint = broker_.host();
    o.ThingName = kThing;
    o.Token = base::Secret("tok+en/with=");
    o.AgentVersion = "0.1.1";
    o.AgentPlatform = "linux";
    o.Capabilities = {"shutdown", "wake"};
    o.NetworkSubnets = {"192.168.10.0/24"};
    o.timing.reconnect_initial = milliseconds(100);
    o.timing.reconnect_max = milliseconds(400);
    rec_.Install(o);
    return o;
  }
  std::string Online() {
    return ShadowPayload(true, "0.1.1", "linux", {"shutdown", "wake"}, {"192.168.10.0/24"}, 0);
  }
  std::string Offline() {
    return ShadowPayload(false, "0.1.1", "linux", {"shutdown", "wake"}, {"192.168.10.0/24"}, 0);
  }

  TestCA ca_;
  MosquittoBroker broker_{ca_};
  ScopedPlatform platform_{Platform{ca_.ca_pem(), broker_.port()}};
  Recorder rec_;
};

TEST_F(IotCoreTest, ConnectsWithTheSettingsAndReportsOnline) {
  auto shadow = broker_.Subscribe(ShadowTopic(kThing));
  int64_t before = UnixNow();
  auto client = New(BaseOptions());
  ASSERT_OK(client);

  // Client id, MQTT 3.1.1 (the broker logs it as p2), clean session, 30 s keep-alive and the custom
  // authorizer's user name, as the broker saw them.
  auto line = broker_.WaitLog(std::string("as ") + kThing, seconds(5));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("(p2, c1, k30, u'quillmere?token=tok%2Ben%2Fwith%3D"
                       "&x-amz-customauthorizer-name=quillmere-agent-authorizer')"),
            std::string::npos)
      << *line;

  auto doc = shadow->Next();
  ASSERT_TRUE(doc);
  EXPECT_EQ(NormalizeLastSeen(*doc, before, UnixNow()), Online());
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  EXPECT_TRUE(rec_.lost.empty());
  (*client)->Disconnect();
}

TEST_F(IotCoreTest, CommandsArriveInOrderAndAnEventFromInsideIsAcknowledged) {
  auto events = broker_.Subscribe(EventsTopic(kThing));
  ClientSlot slot;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::string> publish_errors;
  Options o = BaseOptions();
  o.OnMessage = [&](std::string_view payload) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    base::Error err = slot.Get()->PublishEvent("reply:" + std::string(payload));
    std::lock_guard lock(rec_.mu);
    publish_errors.push_back(err.Message());
    rec_.messages.emplace_back(payload);
    inside.fetch_sub(1);
    rec_.cv.notify_all();
  };
  auto created = New(std::move(o));
  ASSERT_OK(created);
  slot.Set(*created);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));

  for (const char* cmd : {"c1", "c2", "c3"})
    ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), cmd));
  // Another topic under the thing is not a command.
  ASSERT_TRUE(broker_.Publish("quillmere/thing-1/other", "x"));

  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == 3; }));
  EXPECT_EQ(rec_.messages, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(publish_errors, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(overlaps.load(), 0);
  for (const char* want : {"reply:c1", "reply:c2", "reply:c3"}) EXPECT_EQ(events->Next(), want);
  (*created)->Disconnect();
}

// A commands payload beyond the bound is neither copied nor queued: only its
// size reaches the agent, in its place among the other messages.
TEST_F(IotCoreTest, OversizedCommandArrivesAsItsSizeOnly) {
  Options o = BaseOptions();
  o.MaxPayloadBytes = 1024;
  auto record = [&](std::string what) {
    std::lock_guard lock(rec_.mu);
    rec_.messages.push_back(std::move(what));
    rec_.cv.notify_all();
  };
  o.OnMessage = [&](std::string_view payload) {
    record(payload.size() > 8 ? std::to_string(payload.size()) + " bytes" : std::string(payload));
  };
  o.OnOversizedMessage = [&](size_t bytes) { record("oversized " + std::to_string(bytes)); };
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  for (const std::string& payload :
       {std::string("c1"), std::string(1024, 'a'), std::string(1025, 'b'), std::string("c2")}) {
    ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), payload));
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == 4; }));
  EXPECT_EQ(rec_.messages, (std::vector<std::string>{"c1", "1024 bytes", "oversized 1025", "c2"}));
  (*client)->Disconnect();
}

// A flood cannot grow the queue of messages waiting for the handler: what
// does not fit is dropped unseen and counted once the burst is over, and
// commands sent amid a flood of large messages still find room, in order.
TEST_F(IotCoreTest, FloodIsBoundedAndCommandsStillFit) {
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool holding = false, released = false;
  std::vector<size_t> bursts;
  Options o = BaseOptions();
  o.MaxPayloadBytes = 128 * 1024;
  o.OnMessage = [&](std::string_view payload) {
    if (payload == "hold") {
      std::unique_lock lock(holdMu);
      holding = true;
      holdCv.notify_all();
      holdCv.wait(lock, [&] { return released; });
    }
    rec_.AddMessage(payload.size() > 8 ? fmt::format("{} bytes {}", payload.size(), payload[0])
                                       : std::string(payload));
  };
  o.OnBurstOver = [&](size_t dropped) {
    std::lock_guard lock(rec_.mu);
    bursts.push_back(dropped);
    rec_.cv.notify_all();
  };
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));

  // The handler holds the first message while the rest arrive: ten of 120
  // KiB, of which half the queue's 1 MiB takes four, then two commands.
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "hold"));
  {
    std::unique_lock lock(holdMu);
    ASSERT_TRUE(holdCv.wait_for(lock, seconds(10), [&] { return holding; }));
  }
  for (char c = 'a'; c < 'a' + 10; ++c) {
    ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), std::string(120 * 1024, c)));
  }
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "c1"));
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "c2"));
  auto until = SteadyClock::now() + seconds(10);
  while ((*client)->TEST_received() < 13 && SteadyClock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ((*client)->TEST_received(), 13u);
  {
    std::lock_guard lock(holdMu);
    released = true;
    holdCv.notify_all();
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return !bursts.empty(); }));
  EXPECT_EQ(rec_.messages,
            (std::vector<std::string>{"hold", "122880 bytes a", "122880 bytes b", "122880 bytes c",
                                      "122880 bytes d", "c1", "c2"}));
  EXPECT_EQ(bursts, std::vector<size_t>{6});
  (*client)->Disconnect();
}

TEST_F(IotCoreTest, BrokerRestartReconnectsAndRenewsShadowAndSubscription) {
  Options o = BaseOptions();
  // Long enough for the test to resubscribe before the client is back.
  o.timing.reconnect_initial = milliseconds(1500);
  o.timing.reconnect_max = milliseconds(1500);
  LongestWait longest;
  base::ScopedProcessRand scoped(longest);
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));

  broker_.Restart();
  auto shadow = broker_.Subscribe(ShadowTopic(kThing));
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.lost.size() == 1; }));

  int64_t before = UnixNow();
  auto doc = shadow->Next();
  ASSERT_TRUE(doc) << "no online shadow after the reconnection";
  EXPECT_EQ(NormalizeLastSeen(*doc, before, UnixNow()), Online());
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 2; }));
  EXPECT_EQ(rec_.lost.size(), 1u);

  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "after-restart"));
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == 1; }));
  EXPECT_EQ(rec_.messages[0], "after-restart");
  EXPECT_EQ((*client)->PublishEvent("{}").Message(), "");
  (*client)->Disconnect();
}

TEST_F(IotCoreTest, KilledClientLeavesItsLastWill) {
#ifdef __SANITIZE_THREAD__
  // The child starts the client's threads after forking a threaded process.
  GTEST_SKIP() << "the race detector cannot start threads in such a child";
#endif
  auto shadow = broker_.Subscribe(ShadowTopic(kThing));
  const std::string lwt =
      R"({"state":{"reported":{"agent_platform":"linux","agent_version":"0.1.1",)"
      R"("last_seen":1700000000,"online":false}}})";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    Options o = BaseOptions();
    o.OnConnected = nullptr;
    o.OnConnectionLost = nullptr;
    o.LWT = lwt;
    auto client = New(std::move(o));
    char c = client.ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  // Whatever happens below, the child does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
  } reaper{pid};
  pollfd pfd{ready[0], POLLIN, 0};
  char c = 0;
  ASSERT_EQ(poll(&pfd, 1, 15000), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto online = shadow->Next();
  ASSERT_TRUE(online);
  EXPECT_NE(online->find("\"online\":true"), std::string::npos);

  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  reaper.pid = -1;
  EXPECT_EQ(shadow->Next(), lwt);
}

TEST_F(IotCoreTest, DisconnectReportsOfflineThenRefusesEvents) {
  auto shadow = broker_.Subscribe(ShadowTopic(kThing));
  int fds_before = OpenDescriptors();
  auto client = New(BaseOptions());
  ASSERT_OK(client);
  ASSERT_TRUE(shadow->Next());  // online

  int64_t before = UnixNow();
  (*client)->Disconnect();
  auto doc = shadow->Next();
  ASSERT_TRUE(doc);
  EXPECT_EQ(NormalizeLastSeen(*doc, before, UnixNow()), Offline());
  // An orderly goodbye: the broker drops the last will.
  EXPECT_TRUE(broker_.WaitLog(std::string("Client ") + kThing + " disconnected.", seconds(5)));
  EXPECT_FALSE(shadow->Next(milliseconds(500))) << "last will published after Disconnect";

  auto start = SteadyClock::now();
  base::Error err = (*client)->PublishEvent("{}");
  EXPECT_LT(SteadyClock::now() - start, milliseconds(100));
  EXPECT_TRUE(Is(err, ErrDisconnected));
  EXPECT_EQ(err.Message(), "transport: cliente MQTT desconectado");
  (*client)->Disconnect();                // again: nothing happens
  client = base::Error::New("released");  // drops the client and its session
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

TEST_F(IotCoreTest, DisconnectFromInsideOnMessageEndsTheSession) {
  auto shadow = broker_.Subscribe(ShadowTopic(kThing));
  ClientSlot slot;
  Options o = BaseOptions();
  o.OnMessage = [&](std::string_view payload) {
    slot.Get()->Disconnect();
    rec_.AddMessage(payload);
  };
  auto created = New(std::move(o));
  ASSERT_OK(created);
  slot.Set(*created);
  ASSERT_TRUE(shadow->Next());  // online
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "bye"));
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "never delivered"));
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == 1; }));
  auto doc = shadow->Next();
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"online\":false"), std::string::npos);
  EXPECT_TRUE(broker_.WaitLog(std::string("Client ") + kThing + " disconnected.", seconds(5)));
  EXPECT_FALSE(rec_.WaitFor([&] { return rec_.messages.size() > 1; }, milliseconds(300)));
  EXPECT_EQ((*created)->PublishEvent("{}").Message(), "transport: cliente MQTT desconectado");
}

// The daemon stops the transport and then acts on what a command did (an
// unlink, a power-off): no handler may still be running once Disconnect
// has returned.
TEST_F(IotCoreTest, DisconnectWaitsForTheCommandInProgress) {
  bool started = false;
  std::atomic<bool> finished{false};
  Options o = BaseOptions();
  o.OnMessage = [&](std::string_view) {
    {
      std::lock_guard lock(rec_.mu);
      started = true;
      rec_.cv.notify_all();
    }
    std::this_thread::sleep_for(milliseconds(500));
    finished = true;
  };
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "slow"));
  ASSERT_TRUE(rec_.WaitFor([&] { return started; }));
  (*client)->Disconnect();
  EXPECT_TRUE(finished) << "Disconnect returned while a command handler still ran";
}

// A handler may disconnect and drop the last reference to its client: the
// session then ends on its own delivery thread, which cannot wait for
// itself.
TEST_F(IotCoreTest, HandlerDroppingTheLastReferenceEndsTheSession) {
  ClientSlot slot;
  Options o = BaseOptions();
  o.OnMessage = [&](std::string_view payload) {
    std::shared_ptr<Client> c = slot.Take();
    if (!c) return;
    c->Disconnect();
    c.reset();
    rec_.AddMessage(payload);
  };
  {
    auto created = New(std::move(o));
    ASSERT_OK(created);
    slot.Set(*created);
  }
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "last"));
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == 1; }));
  EXPECT_TRUE(broker_.WaitLog(std::string("Client ") + kThing + " disconnected.", seconds(5)));

  // The next session of the process is unaffected.
  auto next = New(BaseOptions());
  ASSERT_OK(next);
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.connected == 2; }));
  (*next)->Disconnect();
}

TEST_F(IotCoreTest, NewFailsOnUntrustedOrUnreachableBrokers) {
  TestCA other("Other CA");
  const std::string prefix = "transport: falha na conexão MQTT: ";
  struct Case {
    const char* name;
    std::string endpoint, root;
    int port;
    std::string want_cause;
  };
  const Case cases[] = {
      {"certificate from another CA", "localhost", other.ca_pem(), broker_.port(),
       "certificado do broker recusado: unable to get local issuer certificate"},
      {"name not in the certificate", "127.0.0.1", ca_.ca_pem(), broker_.port(),
       "certificado do broker recusado: hostname mismatch"},
      {"closed port", "localhost", ca_.ca_pem(), testing::FreeLoopbackPort(), "Connection refused"},
  };
  int fds_before = OpenDescriptors();
  for (const auto& c : cases) {
    ScopedPlatform scoped({c.root, c.port});
    Options o = BaseOptions();
    o.Endpoint = c.endpoint;
    auto start = SteadyClock::now();
    auto client = New(std::move(o));
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().Message(), prefix + c.want_cause) << c.name;
    EXPECT_LT(SteadyClock::now() - start, seconds(5)) << c.name;
  }
  EXPECT_EQ(rec_.connected, 0);
  EXPECT_TRUE(rec_.lost.empty());
  EXPECT_EQ(OpenDescriptors(), fds_before);
}

// A TLS server on a loopback port that selects "mqtt" by ALPN and hands its
// connections, up to `connections` of them one after the other, once the
// handshake is done, to `serve` on a thread of its own. `offered` (may be
// empty) sees the ALPN list the client sent.
class OneConnectionTlsServer {
 public:
  OneConnectionTlsServer(const testing::ServerCert& cert, std::function<void(SSL*)> serve,
                         std::function<void(std::string_view)> offered = nullptr,
                         int connections = 1)
      : serve_(std::move(serve)), offered_(std::move(offered)), connections_(connections) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(ctx_, &OneConnectionTlsServer::SelectAlpn, this);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneConnectionTlsServer() {
    shutdown(fd_, SHUT_RDWR);  // ends a wait for a client that never came
    Finish();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Waits for the connection to end.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<OneConnectionTlsServer*>(arg);
    if (self->offered_) self->offered_({reinterpret_cast<const char*>(in), inlen});
    static const unsigned char kMqtt[] = {4, 'm', 'q', 't', 't'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kMqtt, sizeof(kMqtt), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve() {
    for (int i = 0; i < connections_; ++i) {
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) serve_(ssl);
      SSL_free(ssl);
      close(conn);
    }
  }
  std::function<void(SSL*)> serve_;
  std::function<void(std::string_view)> offered_;
  int connections_;
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::thread thread_;
};

// Records what one client offered in its handshake, then hangs up.
class TlsProbe {
 public:
  explicit TlsProbe(const testing::ServerCert& cert)
      : server_(
            cert,
            [this](SSL* ssl) {
              const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
              server_name = name ? name : "";
              version = SSL_get_version(ssl);
            },
            [this](std::string_view offered) { alpn_offered = offered; }) {}
  int port() const { return server_.port(); }
  // Waits for the one connection to end; the fields below are set then.
  void Finish() { server_.Finish(); }
  std::string alpn_offered, server_name, version;

 private:
  OneConnectionTlsServer server_;
};

// A stand-in broker for two things mosquitto will not do to the agent:
// refuse its subscription with SUBACK 0x80 (mosquitto 2.0's ACL file lets
// the subscription through and filters at delivery; its dynamic-security
// plugin refuses a user name without a password outright), or accept the
// connection and close it at the agent's first publication, as a broker
// whose policy refuses that publication does. It serves `connections`
// connections one after the other, acknowledges the other QoS 1
// publications and answers pings.
class StandInBroker {
 public:
  enum class Mode { kRefuseSubscription, kDropOnPublish };
  struct Conn {
    SteadyClock::time_point at;  // accepted
    std::vector<std::string> published;
    bool goodbye = false;  // the client sent DISCONNECT
  };
  StandInBroker(const testing::ServerCert& cert, Mode mode, int connections)
      : mode_(mode),
        server_(
            cert, [this](SSL* ssl) { Serve(ssl); }, nullptr, connections) {}
  int port() const { return server_.port(); }
  // Waits until `n` connections have ended; all of them so far.
  std::vector<Conn> WaitEnded(size_t n, SteadyClock::duration limit = seconds(15)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
    return conns_;
  }

 private:
  void Serve(SSL* ssl) {
    size_t me;
    {
      std::lock_guard lock(mu_);
      me = conns_.size();
      conns_.push_back({SteadyClock::now(), {}, false});
    }
    Talk(ssl, me);
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  void Talk(SSL* ssl, size_t me) {
    auto read = [&](void* buf, size_t n) {
      for (size_t got = 0, done = 0; done < n; done += got) {
        if (SSL_read_ex(ssl, static_cast<char*>(buf) + done, n - done, &got) != 1) return false;
      }
      return true;
    };
    auto send = [&](std::initializer_list<unsigned char> bytes) {
      std::vector<unsigned char> b(bytes);
      SSL_write(ssl, b.data(), static_cast<int>(b.size()));
    };
    for (;;) {
      unsigned char type;
      if (!read(&type, 1)) return;
      size_t length = 0;
      for (int shift = 0;; shift += 7) {
        unsigned char b = 0;
        bool more = read(&b, 1) && (b & 0x80);
        length |= size_t(b & 0x7f) << shift;
        if (!more) break;
      }
      std::string body(length, '\0');
      if (!read(body.data(), length)) return;
      auto u8 = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
      switch (type >> 4) {
        case 1:  // CONNECT
          send({0x20, 0x02, 0x00, 0x00});
          break;
        case 3: {  // PUBLISH, QoS 1
          size_t topicLen = size_t(u8(0)) << 8 | u8(1);
          {
            std::lock_guard lock(mu_);
            conns_[me].published.push_back(body.substr(2 + topicLen + 2));
          }
          if (mode_ == Mode::kDropOnPublish) return;
          send({0x40, 0x02, u8(2 + topicLen), u8(3 + topicLen)});
          break;
        }
        case 8:  // SUBSCRIBE
          send({0x90, 0x03, u8(0), u8(1),
                static_cast<unsigned char>(mode_ == Mode::kRefuseSubscription ? 0x80 : 0x01)});
          break;
        case 12:  // PINGREQ
          send({0xd0, 0x00});
          break;
        case 14: {  // DISCONNECT
          std::lock_guard lock(mu_);
          conns_[me].goodbye = true;
          return;
        }
      }
    }
  }
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  size_t ended_ = 0;
  OneConnectionTlsServer server_;  // last: its thread stops before the rest goes
};

// A refused subscription leaves a connection on which no command arrives:
// the agent closes it itself, says why, and tries again on its back-off. The
// shadow never says online over such a connection.
TEST_F(IotCoreTest, RefusedSubscriptionClosesTheConnectionAndRetries) {
  StandInBroker refusing(ca_.Issue({"localhost"}), StandInBroker::Mode::kRefuseSubscription, 3);
  ScopedPlatform scoped({ca_.ca_pem(), refusing.port()});
  auto client = New(BaseOptions());
  ASSERT_OK(client);
  std::vector<StandInBroker::Conn> conns = refusing.WaitEnded(2);
  ASSERT_GE(conns.size(), 2u) << "the refused connection was never tried again";
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.lost.size() >= 2; }));
  (*client)->Disconnect();
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.connected, 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(conns[i].goodbye) << "connection " << i << " was not closed by the agent";
    EXPECT_TRUE(conns[i].published.empty()) << conns[i].published[0];
    // One line per refused connection, with the broker's answer.
    EXPECT_EQ(rec_.lost[i], "subscrever comandos: inscricao recusada pelo broker");
  }
}

// A broker that accepts each connection and drops it at once is called less
// and less often: only a connection that proved itself starts the window
// again. Each wait here is its whole window.
TEST_F(IotCoreTest, ConnectionsDroppedAtOnceKeepDoublingTheWait) {
  const int kConns = 5;
  StandInBroker dropping(ca_.Issue({"localhost"}), StandInBroker::Mode::kDropOnPublish, kConns);
  ScopedPlatform scoped({ca_.ca_pem(), dropping.port()});
  LongestWait longest;
  base::ScopedProcessRand scopedRand(longest);
  Options o = BaseOptions();
  o.timing.reconnect_initial = milliseconds(100);
  o.timing.reconnect_max = milliseconds(800);
  auto client = New(std::move(o));
  ASSERT_OK(client);
  std::vector<StandInBroker::Conn> conns = dropping.WaitEnded(kConns);
  (*client)->Disconnect();
  ASSERT_EQ(conns.size(), size_t(kConns));
  std::vector<milliseconds> gaps;
  for (size_t i = 1; i < conns.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<milliseconds>(conns[i].at - conns[i - 1].at));
  }
  std::string shown;
  for (auto g : gaps) shown += std::to_string(g.count()) + " ms ";
  // Connected only over a connection that is still there.
  EXPECT_EQ(rec_.connected, 0);
  // Windows of 100 and 200 ms, then the cap.
  EXPECT_GE(gaps[1], milliseconds(200)) << shown;
  EXPECT_GE(gaps[2], milliseconds(800)) << shown;
  EXPECT_GE(gaps[3], milliseconds(800)) << shown;
  EXPECT_LT(gaps[3], milliseconds(1500)) << shown;
}

TEST_F(IotCoreTest, HandshakeOffersMqttAlpnAndTheEndpointAsServerName) {
  TlsProbe probe(ca_.Issue({"localhost"}));
  ScopedPlatform scoped({ca_.ca_pem(), probe.port()});
  auto client = New(BaseOptions());
  ASSERT_FALSE(client.ok());  // the probe hangs up instead of answering CONNECT
  EXPECT_EQ(client.error().Message().rfind("transport: falha na conexão MQTT: ", 0), 0u)
      << client.error().Message();
  probe.Finish();
  EXPECT_EQ(probe.alpn_offered, std::string("\x04mqtt"));
  EXPECT_EQ(probe.server_name, "localhost");
  EXPECT_TRUE(probe.version == "TLSv1.2" || probe.version == "TLSv1.3") << probe.version;
}

TEST_F(IotCoreTest, SilentServerTimesOutTheConnection) {
  // Accepts TCP connections (through the backlog) and never answers.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ScopedPlatform scoped({ca_.ca_pem(), ntohs(addr.sin_port)});
  Options o = BaseOptions();
  o.timing.connect_timeout = milliseconds(1000);
  auto start = SteadyClock::now();
  auto client = New(std::move(o));
  auto took = SteadyClock::now() - start;
  close(fd);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(Is(client.error(), ErrConnectTimeout));
  EXPECT_EQ(client.error().Message(), "transport: timeout ao conectar ao IoT Core");
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(2000));
}

TEST_F(IotCoreTest, CancelledContextEndsTheConnectionAttempt) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ScopedPlatform scoped({ca_.ca_pem(), ntohs(addr.sin_port)});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  auto start = SteadyClock::now();
  auto client = New(BaseOptions(), ctx);
  auto took = SteadyClock::now() - start;
  close(fd);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(Is(client.error(), base::ErrDeadlineExceeded)) << client.error().Message();
  EXPECT_LT(took, milliseconds(1500));
  cancel();
}

TEST_F(IotCoreTest, WhileReconnectingEventsTimeOutAndDisconnectReturns) {
  Options o = BaseOptions();
  o.timing.reconnect_initial = milliseconds(200);
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  broker_.Stop();
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.lost.size() == 1; }));

  auto start = SteadyClock::now();
  base::Error err = (*client)->PublishEvent("{}");
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(err.Message(), "transport: timeout ao publicar evento");
  EXPECT_GE(took, milliseconds(2000));
  EXPECT_LT(took, milliseconds(3500));

  start = SteadyClock::now();
  (*client)->Disconnect();
  EXPECT_LT(SteadyClock::now() - start, milliseconds(3500));
  EXPECT_EQ((*client)->PublishEvent("{}").Message(), "transport: cliente MQTT desconectado");
}

TEST_F(IotCoreTest, EventHandedOverWhileReconnectingIsSentOnceTheBrokerIsBack) {
  Options o = BaseOptions();
  o.timing.reconnect_initial = milliseconds(200);
  o.timing.reconnect_max = milliseconds(200);
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  broker_.Stop();
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.lost.size() == 1; }));

  base::Error err = base::Error::New("not returned");
  std::thread publisher([&] { err = (*client)->PublishEvent("queued"); });
  std::this_thread::sleep_for(milliseconds(300));  // the event waits in the client's queue
  broker_.Start();
  publisher.join();
  EXPECT_EQ(err.Message(), "");
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.connected == 2; }));
  (*client)->Disconnect();
}

TEST_F(IotCoreTest, UnansweredPingDropsTheConnectionAndItComesBack) {
  Options o = BaseOptions();
  o.timing.keep_alive = seconds(5);
  o.timing.ping_timeout = milliseconds(1000);
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));

  broker_.Pause();
  auto start = SteadyClock::now();
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.lost.size() == 1; }, seconds(12)));
  auto took = SteadyClock::now() - start;
  broker_.Resume();
  EXPECT_EQ(rec_.lost[0], "broker nao respondeu ao PINGREQ no prazo");
  // The ping goes out after about one keep-alive, then one ping time-out.
  EXPECT_GE(took, seconds(5));
  EXPECT_LT(took, seconds(9));
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.connected == 2; }));
  (*client)->Disconnect();
}

// The session is clean: a command published before the subscription is
// gone. The shadow says online only once the subscription is in place, so a
// cloud that sends the moment it reads "online" loses nothing, even when the
// agent is much farther from the broker than the cloud is.
TEST_F(IotCoreTest, CommandSentTheMomentTheShadowSaysOnlineArrives) {
  EagerCloud cloud(broker_, kThing);
  ASSERT_TRUE(cloud.Ready());
  DelayingProxy far(broker_.port(), milliseconds(100));
  ScopedPlatform scoped({ca_.ca_pem(), far.port()});
  for (size_t round = 1; round <= 3; ++round) {
    auto client = New(BaseOptions());
    ASSERT_OK(client);
    ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == int(round); }));
    EXPECT_TRUE(rec_.WaitFor([&] { return rec_.messages.size() == round; }, seconds(3)))
        << "round " << round << ": the cloud sent " << cloud.sent() << " commands, "
        << rec_.messages.size() << " arrived";
    (*client)->Disconnect();
  }
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(rec_.messages, (std::vector<std::string>{"cmd-1", "cmd-2", "cmd-3"}));
}

// Each failed reconnection is reported with its cause and the wait before
// the next one, which lies within that attempt's window.
TEST_F(IotCoreTest, FailedReconnectionsReportTheirCauseAndNextWait) {
  Options o = BaseOptions();  // windows of 100, 200, then 400 ms
  auto client = New(std::move(o));
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  broker_.Stop();
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.retries.size() >= 3; }));
  {
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.lost.size(), 1u);  // one loss, then failed attempts
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rec_.retries[i].first, "Connection refused");
      EXPECT_LE(rec_.retries[i].second, milliseconds(100 << std::min<size_t>(i + 1, 2)));
    }
  }
  broker_.Start();
  EXPECT_TRUE(rec_.WaitFor([&] { return rec_.connected == 2; }));
  (*client)->Disconnect();
}

// Two computers on one binding (a cloned disk, a restored backup): each
// connection takes the session from the other. On a clock scaled down sixty
// times (a second stands for a minute) over ten minutes: both notice, after
// the first three minutes the pair connects at most once every two minutes,
// and a command sent while one holds the session arrives once.
// QUILLMERE_CLONE_MINUTE=60 runs it by hand on the real clock.
TEST_F(IotCoreTest, TwoComputersOnOneBindingSlowDownAndBothNotice) {
  const char* minute = std::getenv("QUILLMERE_CLONE_MINUTE");
  const int m = minute ? std::max(1, std::atoi(minute)) : 1;  // seconds per minute
  struct Computer {
    std::mutex mu;
    std::vector<SteadyClock::time_point> connected;
    std::vector<bool> contested;
    int commands = 0;
  };
  Computer computers[2];
  std::shared_ptr<Client> clients[2];
  auto start = SteadyClock::now();
  for (Computer& c : computers) {
    Options o = BaseOptions();
    o.timing.reconnect_initial = milliseconds(500) * m;
    o.timing.reconnect_max = seconds(10) * m;
    o.timing.proven_after = seconds(1) * m;
    o.OnConnected = [&c] {
      std::lock_guard lock(c.mu);
      c.connected.push_back(SteadyClock::now());
    };
    o.OnSessionContested = [&c](bool contested) {
      std::lock_guard lock(c.mu);
      c.contested.push_back(contested);
    };
    o.OnMessage = [&c](std::string_view) {
      std::lock_guard lock(c.mu);
      ++c.commands;
    };
    auto client = New(std::move(o));
    ASSERT_OK(client);
    clients[&c - computers] = *client;
  }
  std::this_thread::sleep_for(seconds(8) * m - (SteadyClock::now() - start));
  ASSERT_TRUE(broker_.Publish(CommandsTopic(kThing), "wake"));
  std::this_thread::sleep_for(seconds(10) * m - (SteadyClock::now() - start));
  for (auto& c : clients) c->Disconnect();

  int late = 0, commands = 0;
  for (Computer& c : computers) {
    std::lock_guard lock(c.mu);
    late += std::count_if(c.connected.begin(), c.connected.end(),
                          [&](auto t) { return t - start > seconds(3) * m; });
    if (minute)
      std::printf("computer %d: %zu connections\n", int(&c - computers), c.connected.size());
    commands += c.commands;
    EXPECT_EQ(c.contested, std::vector<bool>{true}) << "computer " << &c - computers;
  }
  EXPECT_LE(late, 3) << "connections in the last seven minutes";
  EXPECT_EQ(commands, 1);
}

TEST_F(IotCoreTest, IdleSessionUsesNoCpu) {
  auto client = New(BaseOptions());
  ASSERT_OK(client);
  ASSERT_TRUE(rec_.WaitFor([&] { return rec_.connected == 1; }));
  auto cpu = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
  };
  long before = cpu();
  std::this_thread::sleep_for(seconds(3));
  EXPECT_LT(cpu() - before, 30000) << "microseconds of CPU while idle";
  (*client)->Disconnect();
}

}  // namespace
}  // namespace quillmere::transport
