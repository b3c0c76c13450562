// The daemon as a whole process, inside a network namespace of the test's
// own with a simulated LAN, a TLS broker, the fake cloud agent API and a
// stand-in logind: linking through the CLI, signed commands, restart, stop,
// and the restart-once host-key refresh.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "daemon_fixture.h"

namespace quillmere {
namespace {

// Which of the libraries that only a link, a refresh, an unlink or a
// power-off use (or used to pull in) process `pid` has mapped.
std::vector<std::string> RareOperationLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string maps_text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  for (const char* lib : {"libcurl", "libgnutls", "libnettle", "libp11-kit", "libkrb5", "libgssapi",
                          "libldap", "libssh2", "librtmp", "libsystemd", "libgcrypt"}) {
    if (maps_text.find(std::string("/") + lib) != std::string::npos) found.push_back(lib);
  }
  return found;
}

// A "Name:   1234 kB" field of /proc/<pid>/status, in KiB.
TEST_F(DaemonE2E, LinksExecutesSignedCommandsAndReconnectsAfterRestart) {
  auto daemon = StartDaemon();
  EXPECT_TRUE(daemon->WaitFor(
      "Quillmere Agent dormente: aguardando vinculo pela CLI (nenhuma credencial encontrada)", 5s));
  EXPECT_NE(daemon->out().find("Sem estado local; daemon dormente aguardando vinculo pela CLI\n"),
            std::string::npos);
  auto status = Cli({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.substr(0, 16), "state: unlinked\n");

  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  auto link = Cli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err << daemon->out() << daemon->err();
  EXPECT_EQ(link.out,
            "To finish linking, go to https://portal.example.test/activate and enter the code "
            "WXYZ-1234\nApproved. Finishing link...\nLink complete.\n"
            "link complete: state=linked endpoint_id=ep-e2e\n");
  for (const char* f : {"state.json", "credentials.cred"}) {
    struct stat st;
    ASSERT_EQ(stat((state_ + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto online = shadow->Next();
  ASSERT_TRUE(online);
  EXPECT_NE(online->find(R"("online":true)"), std::string::npos) << *online;
  EXPECT_NE(online->find(R"("network_subnets":["10.77.0.0/24"])"), std::string::npos) << *online;
  EXPECT_EQ(EventOf(events->Next()), "agent.health.connected");

  // A wake names another computer; exactly one packet reaches the LAN's broadcast address.
  std::string wake = Signed("wake", "w-1", "ep-other", "AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands", wake));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.received");
  EXPECT_EQ(EventOf(events->Next()), "agent.wake.emitted");
  auto packet = peer_->Next(5s);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->destination, "10.77.0.255");
  ASSERT_EQ(packet->bytes.size(), 102u);
  EXPECT_EQ(packet->bytes[6], 0xAA);

  ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands", wake));  // replayed
  EXPECT_EQ(EventOf(events->Next()), "agent.command.rejected/duplicate");
  std::string forged = Signed("wake", "w-2", "", "AA:BB:CC:DD:EE:FF");
  forged.replace(forged.find("\"sig\":\"") + 7, 2, "00");
  ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands", forged));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.rejected/invalid_signature");
  EXPECT_FALSE(peer_->Next(300ms)) << "no further packet";

  // Shutdown reaches logind, and an inhibitor that blocks it refuses the next one.
  ASSERT_TRUE(
      broker_->Publish("quillmere/thing-e2e/commands", Signed("shutdown", "s-1", "ep-e2e", "")));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.received");
  EXPECT_EQ(EventOf(events->Next()), "agent.shutdown.started");
  EXPECT_TRUE(daemon->WaitFor(R"(Executando shutdown command_id="s-1")", 5s));
  // That line is written just before logind is asked: wait for the calls
  // themselves, which a power-off that succeeds follows with no event.
  std::vector<std::string> calls = logind_->Calls();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       calls.size() < 2 && std::chrono::steady_clock::now() < until; calls = logind_->Calls()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"ListInhibitors()", "PowerOffWithFlags(1)"}));
  ASSERT_EQ(logind_->ClearCalls(), "");
  ASSERT_EQ(logind_->SetInhibitors({{"shutdown", "e2e", "holding", "block", 0, 1}}), "");
  ASSERT_TRUE(
      broker_->Publish("quillmere/thing-e2e/commands", Signed("shutdown", "s-2", "ep-e2e", "")));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.received");
  EXPECT_EQ(EventOf(events->Next()), "agent.shutdown.started");
  EXPECT_EQ(EventOf(events->Next()), "agent.shutdown.failed/exec_error");
  EXPECT_EQ(logind_->Calls(), (std::vector<std::string>{"ListInhibitors()"}));
  // Linked, connected, and two power-offs later, the daemon holds none of
  // what those rare operations loaded.
  EXPECT_EQ(RareOperationLibraries(daemon->pid()), std::vector<std::string>{});

  // An orderly stop: status 0, the offline shadow, no socket left.
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  EXPECT_NE(daemon->out().find("Quillmere Agent encerrando\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  auto offline = shadow->Next();
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find(R"("online":false)"), std::string::npos);

  // A restart finds the stored binding and reconnects with it.
  auto again = StartDaemon();
  EXPECT_TRUE(
      again->WaitFor(R"(Quillmere Agent iniciado; conectando ao IoT Core endpoint="localhost" )"
                     R"(thing_name="thing-e2e")",
                     10s));
  auto back = shadow->Next();
  ASSERT_TRUE(back);
  EXPECT_NE(back->find(R"("online":true)"), std::string::npos);
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_NE(status.out.find("endpoint_id: ep-e2e\n"), std::string::npos);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(20s), 0);
  EXPECT_TRUE(again->err().empty()) << again->err();
}

TEST_F(DaemonE2E, MissingHostKeyRestartsOnceThenReportsSetupFailure) {
  hostKey_ = dir_ / "no-such-key";
  auto first = StartDaemon();
  testing::ProcessResult link;
  std::thread cli([&] { link = Cli({"link"}); });
  // The daemon answers, closes its listener and asks to be restarted.
  EXPECT_EQ(first->Wait(20s), 1);
  EXPECT_TRUE(first->out().ends_with(
      "Reiniciando uma unica vez para atualizar a visao da chave host (ALU-D-023)\n"))
      << first->out();
  // The service manager would start it again; the key is still not visible.
  auto second = StartDaemon();
  cli.join();
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, "\nlink failed: host_credential_setup_failed\n");
  EXPECT_TRUE(cloud_->Requests().empty());
  // No second restart: the daemon keeps running.
  EXPECT_FALSE(second->Wait(500ms));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0);
}

// The host key replaced after the daemon started (a machine cloned with
// another machine id, or a key an administrator made anew): the daemon's
// view still holds the old file, so it must restart once to see the new one
// before the cloud creates a binding, and the link then succeeds.
TEST_F(DaemonE2E, HostKeyReplacedAfterStartRestartsOnceThenLinks) {
  hostKeyOnDisk_ = hostKey_;
  hostKey_ = dir_ / "key-view";
  std::ofstream(hostKey_) << "";
  auto first = StartDaemon();
  {
    std::ofstream(hostKeyOnDisk_ + ".new") << "the new key";
    std::filesystem::rename(hostKeyOnDisk_ + ".new", hostKeyOnDisk_);
  }
  testing::ProcessResult link;
  std::thread cli([&] { link = Cli({"link"}); });
  EXPECT_EQ(first->Wait(20s), 1) << first->out() << first->err();
  EXPECT_TRUE(first->out().ends_with(
      "Reiniciando uma unica vez para atualizar a visao da chave host (ALU-D-023)\n"))
      << first->out();
  EXPECT_TRUE(cloud_->Requests().empty()) << "paired under the stale key";
  auto second = StartDaemon();
  cli.join();
  EXPECT_EQ(link.status, 0) << link.out << link.err << second->err();
  EXPECT_EQ(cloud_->RequestsTo("/agent/bootstrap").size(), 1u);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(20s), 0);
}

// Waits until the shadow reports the session online again.
#define WAIT_ONLINE(shadow)                                      \
  do {                                                           \
    bool online = false;                                         \
    while (auto doc = (shadow)->Next()) {                        \
      if (doc->find(R"("online":true)") != std::string::npos) {  \
        online = true;                                           \
        break;                                                   \
      }                                                          \
    }                                                            \
    ASSERT_TRUE(online) << "the session was not re-established"; \
  } while (0)

TEST_F(DaemonE2E, DiagnosticsConsentThenConfirmedUnlink) {
  cloud_->Route("/agent/uninstall", FakeAnswer::Json(204, ""));
  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  EXPECT_EQ(EventOf(events->Next()), "agent.health.connected");

  auto consent = Cli({"diagnostics", "enable"});
  ASSERT_EQ(consent.status, 0) << consent.err;
  auto published = events->Next();
  ASSERT_TRUE(published);
  auto event = nlohmann::json::parse(*published);
  EXPECT_EQ(event.value("event_type", ""), "diagnostics.consent.updated") << *published;
  EXPECT_NE(published->find("app_settings"), std::string::npos) << *published;
  auto status = Cli({"status"});
  EXPECT_NE(status.out.find("diagnostics: true\n"), std::string::npos) << status.out;
  std::ifstream stateFile(state_ + "/state.json");
  std::string stored((std::istreambuf_iterator<char>(stateFile)), {});
  EXPECT_NE(stored.find("\"source\": \"app_settings\""), std::string::npos) << stored;

  auto declined = Cli({"unlink"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_TRUE(cloud_->RequestsTo("/agent/uninstall").empty());

  auto unlink = Cli({"unlink"}, "y\n");
  ASSERT_EQ(unlink.status, 0) << unlink.out << unlink.err << daemon->err();
  auto revocations = cloud_->RequestsTo("/agent/uninstall");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_NE(revocations[0].body.find(R"("reason":"unlink")"), std::string::npos);
  EXPECT_NE(revocations[0].body.find(R"("endpoint_id":"ep-e2e")"), std::string::npos);
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 16), "state: unlinked\n") << status.out;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/credentials.cred"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));
  // The session went offline and stays so.
  auto offline = shadow->Next();
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find(R"("online":false)"), std::string::npos) << *offline;
  EXPECT_FALSE(shadow->Next(1s));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(DaemonE2E, UnlinkWithTheCloudNameUnresolvableRestoresAndReconnects) {
  // `ip netns exec` shows /etc/netns/<name>/hosts as the daemon's /etc/hosts.
  const std::filesystem::path etc = "/etc/netns/" + host_->name();
  std::filesystem::create_directories(etc);
  struct RemoveOnExit {
    std::filesystem::path dir;
    ~RemoveOnExit() { std::filesystem::remove_all(dir); }
  } cleanup{etc};
  // Rewritten in place: the daemon's view is a bind mount of this file.
  auto hosts = [&](const std::string& text) {
    std::ofstream(etc / "hosts", std::ios::trunc) << text;
  };
  hosts(fmt::format("127.0.0.1 localhost {}\n", kCloudName));
  apiBase_ = fmt::format("https://{}:{}", kCloudName, cloud_->port());

  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  hosts("127.0.0.1 localhost\n");
  auto unlink = Cli({"unlink"}, "y\n");
  EXPECT_EQ(unlink.status, 1);
  EXPECT_NE(unlink.err.find("network_error"), std::string::npos) << unlink.err;
  EXPECT_TRUE(cloud_->RequestsTo("/agent/uninstall").empty());
  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_NE(status.out.find("revocation_pending: false\n"), std::string::npos) << status.out;
  EXPECT_TRUE(std::filesystem::exists(state_ + "/credentials.cred"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));
  WAIT_ONLINE(shadow);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

// The bootstrap hands out a token that expires within a day, so the daemon
// refreshes it as soon as the binding is in place.
void RouteBindingNearExpiry(testing::FakeCloud& cloud) {
  int64_t soon = base::UnixSeconds(std::chrono::system_clock::now()) + 24 * 3600;
  cloud.Route("/agent/bootstrap",
              FakeAnswer::Json(200, fmt::format(R"({{"iot_endpoint":"localhost",)"
                                                R"("thing_name":"thing-e2e",)"
                                                R"("iot_token":"iot-e2e",)"
                                                R"("command_signing_key":"sign-old",)"
                                                R"("iot_token_expires_at":{},)"
                                                R"("uninstall_token":"uninstall-e2e",)"
                                                R"("endpoint_id":"ep-e2e"}})",
                                                soon)));
}

TEST_F(DaemonE2E, TokenNearExpiryIsRefreshedAtStart) {
  RouteBindingNearExpiry(*cloud_);
  cloud_->Route("/agent/token/refresh",
                FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"sign-e2e",)"
                                      R"("expires_at":4102444800})"));
  auto daemon = StartDaemon();
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  auto link = Cli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  EXPECT_TRUE(daemon->WaitFor("Credenciais renovadas; reconectando com o novo token", 10s))
      << daemon->out() << daemon->err();
  auto refreshes = cloud_->RequestsTo("/agent/token/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            R"({"endpoint_id":"ep-e2e","iot_token":"iot-e2e","thing_name":"thing-e2e",)"
            R"("uninstall_token":"uninstall-e2e"})");
  EXPECT_EQ(EventOf(events->Next()), "agent.health.connected");
  // Commands now verify with the new key (the one Signed uses).
  ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands",
                               Signed("wake", "w-r", "ep-other", "AA:BB:CC:DD:EE:FF")));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.received");
  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

// While the daemon's refresh is in flight the binding reads linked; a
// consent that outlasts its wait for the refresh is refused with a code of
// its own and a journal line, and nothing freezes: the refreshed binding is
// stored, the consent then goes through, and a restart comes back linked.
TEST_F(DaemonE2E, ConsentDuringALongRefreshIsRefusedWithoutHarm) {
  RouteBindingNearExpiry(*cloud_);
  testing::HeldAnswer refresh(
      FakeAnswer::Json(200, R"({"iot_token":"iot-new","command_signing_key":"sign-e2e",)"
                            R"("expires_at":4102444800})"));
  cloud_->RouteHandler("/agent/token/refresh", refresh.Handler());
  auto daemon = StartDaemon();
  auto link = Cli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  ASSERT_TRUE(refresh.WaitForArrivals(1, 10s));

  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  auto consent = Cli({"diagnostics", "enable"});
  EXPECT_EQ(consent.status, 1);
  EXPECT_NE(consent.err.find("refresh_in_progress"), std::string::npos) << consent.err;
  EXPECT_TRUE(
      daemon->WaitFor("ERROR: Falha ao gravar o consentimento de diagnostico: linkmgr: "
                      "renovacao de credenciais em andamento",
                      5s))
      << daemon->err();

  refresh.Release();
  ASSERT_TRUE(daemon->WaitFor("Credenciais renovadas; reconectando com o novo token", 10s))
      << daemon->err();
  consent = Cli({"diagnostics", "enable"});
  EXPECT_EQ(consent.status, 0) << consent.err;
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_NE(status.out.find("diagnostics: true"), std::string::npos) << status.out;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));

  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(20s), 0);
  daemon = StartDaemon();
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_EQ(cloud_->RequestsTo("/agent/token/refresh").size(), 1u);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(DaemonE2E, RelinkReplacesTheBindingAndRevokesTheOldOneLater) {
  // The first revocation of the old binding fails; the retry at the next
  // start confirms it.
  std::mutex mu;
  std::condition_variable cv;
  int revocations = 0;
  cloud_->RouteHandler("/agent/uninstall", [&](const testing::RecordedRequest&) {
    std::lock_guard g(mu);
    ++revocations;
    cv.notify_all();
    return revocations == 1 ? FakeAnswer::Json(500, "{}") : FakeAnswer::Json(204, "");
  });
  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  ASSERT_EQ(Cli({"diagnostics", "enable"}).status, 0);

  cloud_->Route(
      "/agent/bootstrap",
      FakeAnswer::Json(200, R"({"iot_endpoint":"localhost","thing_name":"thing-e2e",)"
                            R"("iot_token":"iot-e2e-2","command_signing_key":"sign-e2e",)"
                            R"("iot_token_expires_at":4102444800,)"
                            R"("uninstall_token":"uninstall-e2e-2","endpoint_id":"ep-2"})"));
  auto declined = Cli({"relink"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  auto relink = Cli({"relink"}, "y\n");
  ASSERT_EQ(relink.status, 0) << relink.out << relink.err << daemon->err();
  EXPECT_NE(relink.out.find("relink complete: state=linked endpoint_id=ep-2"), std::string::npos)
      << relink.out;
  auto sent = cloud_->RequestsTo("/agent/uninstall");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"endpoint_id":"ep-e2e","reason":"relink","thing_name":"thing-e2e",)"
                          R"("uninstall_token":"uninstall-e2e"})");
  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_NE(status.out.find("diagnostics: false\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("revocation_pending: true\n"), std::string::npos) << status.out;
  WAIT_ONLINE(shadow);

  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(20s), 0);
  daemon = StartDaemon();
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return revocations == 2; }));
  }
  // The request is removed from the store just after the cloud's answer.
  for (int i = 0; i < 50; ++i) {
    status = Cli({"status"});
    if (status.out.find("revocation_pending: false\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.out.find("revocation_pending: false\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ep-2"), std::string::npos) << status.out;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(DaemonE2E, UnlinkTimingOutStaysPendingAcrossARestartUntilARelink) {
  cloud_->Route("/agent/uninstall", FakeAnswer::Hang());
  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  auto unlink = Cli({"unlink"}, "y\n");
  EXPECT_EQ(unlink.status, 1) << unlink.out << unlink.err;
  ASSERT_EQ(cloud_->RequestsTo("/agent/uninstall").size(), 1u);

  auto expectPending = [&] {
    auto status = Cli({"status"});
    EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
    EXPECT_NE(status.out.find("revocation_pending: true\n"), std::string::npos) << status.out;
    for (auto args :
         {std::vector<std::string>{"diagnostics", "enable"}, std::vector<std::string>{"link"}}) {
      auto refused = Cli(args, "y\n");
      EXPECT_EQ(refused.status, 1) << args[0] << ": " << refused.out;
    }
    EXPECT_TRUE(std::filesystem::exists(state_ + "/transaction.json"));
  };
  expectPending();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(20s), 0);
  daemon = StartDaemon();
  expectPending();

  // A relink is the way out: the old binding is revoked as replaced.
  cloud_->Route("/agent/uninstall", FakeAnswer::Json(204, ""));
  auto relink = Cli({"relink"}, "y\n");
  ASSERT_EQ(relink.status, 0) << relink.out << relink.err << daemon->err();
  auto sent = cloud_->RequestsTo("/agent/uninstall");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find(R"("reason":"relink")"), std::string::npos) << sent[1].body;
  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_NE(status.out.find("revocation_pending: false\n"), std::string::npos) << status.out;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));
  WAIT_ONLINE(shadow);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

TEST_F(DaemonE2E, RefreshRefusedLeavesTheBindingGuardedUntilARelink) {
  RouteBindingNearExpiry(*cloud_);
  cloud_->Route("/agent/token/refresh", FakeAnswer::Json(401, R"({"error":"unauthorized"})"));
  cloud_->Route("/agent/uninstall", FakeAnswer::Json(204, ""));
  auto daemon = StartDaemon();
  auto link = Cli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  ASSERT_TRUE(daemon->WaitFor("Refresh de credenciais com resultado ambiguo", 10s))
      << daemon->err();
  auto status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
  // The refresh may have rotated the credentials in the cloud: its guard
  // stays until a relink settles it, across a restart too.
  EXPECT_TRUE(std::filesystem::exists(state_ + "/transaction.json"));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(20s), 0);
  daemon = StartDaemon();
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
  EXPECT_EQ(cloud_->RequestsTo("/agent/token/refresh").size(), 1u);

  RouteApprovedPairing();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  auto relink = Cli({"relink"}, "y\n");
  ASSERT_EQ(relink.status, 0) << relink.out << relink.err << daemon->err();
  status = Cli({"status"});
  EXPECT_EQ(status.out.substr(0, 14), "state: linked\n") << status.out;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/transaction.json"));
  auto sent = cloud_->RequestsTo("/agent/uninstall");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("reason":"relink")"), std::string::npos) << sent[0].body;
  WAIT_ONLINE(shadow);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

// Commands shaped to forge journal lines, by anyone who can publish on the
// commands topic, through every path that logs a command field: the daemon's
// whole output holds exactly one line per logged event, each one of its own.
TEST_F(DaemonE2E, HostileCommandsLeaveOneLineEach) {
  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  EXPECT_EQ(EventOf(events->Next()), "agent.health.connected");

  const std::string forged = "\nERROR: forged line\n<0>emerg\r\x1b[2J\u2028\u0085";
  int64_t soon = base::UnixSeconds(std::chrono::system_clock::now()) + 60;
  // Written by the agent's own JSON writer, signed when `key` is given.
  auto command = [&](const std::string& action, const std::string& id, const std::string& endpoint,
                     int64_t expires, const std::string& thing, const char* key) {
    auto body = [&](base::JsonWriter& w) -> base::JsonWriter& {
      return w.BeginObject()
          .Field("action", action)
          .Field("command_id", id)
          .Field("endpoint_id", endpoint)
          .Field("expires_at", expires)
          .Field("target_mac", "AA:BB:CC:DD:EE:FF")
          .Field("thing_name", thing);
    };
    base::JsonWriter canonical;
    std::string sig = "00";
    if (key != nullptr) {
      sig = base::HexEncode(base::HmacSha256(key, body(canonical).EndObject().Take()));
    }
    base::JsonWriter w;
    return body(w).Field("sig", sig).EndObject().Take();
  };
  struct Sent {
    std::string payload, event;
  } sent[] = {
      {"{\"command_id\":\"" + forged + "\"}", "agent.command.rejected/malformed_event"},
      {std::string(200000, ' ') + "{}", "agent.command.rejected/malformed_event"},
      {std::string(100, '[') + std::string(100, ']'), "agent.command.rejected/malformed_event"},
      {command("wake", "t" + forged, "", soon, "thing-other", kKey),
       "agent.command.rejected/thing_mismatch"},
      {command("shutdown", "e" + forged, "ep-other", soon, kThing, kKey),
       "agent.command.rejected/endpoint_mismatch"},
      {command("wake", "x" + forged, "", soon - 120, kThing, kKey),
       "agent.command.rejected/expired"},
      {command("wake", "s" + forged, "", soon, kThing, nullptr),
       "agent.command.rejected/invalid_signature"},
      {command("a" + forged, "a" + forged, "ep-e2e", soon, kThing, kKey),
       "agent.command.rejected/invalid_action"},
      {command("wake", "w" + forged, "", soon, kThing, kKey), "agent.command.received"},
      {command("wake", "w" + forged, "", soon, kThing, kKey), "agent.command.rejected/duplicate"},
      {command("shutdown", "d" + forged, "ep-e2e", soon, kThing, kKey), "agent.command.received"},
  };
  for (const auto& c : sent) {
    ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands", c.payload));
    EXPECT_EQ(EventOf(events->Next()), c.event);
    if (c.event == "agent.command.received") EventOf(events->Next());  // emitted or started
  }
  ASSERT_TRUE(peer_->Next(5s)) << "the accepted wake went out";
  ASSERT_TRUE(daemon->WaitFor("Executando shutdown command_id=", 5s));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(20s), 0);

  // Every line is one the daemon wrote for an event of its own, and each
  // event above wrote exactly one.
  const std::pair<std::string, int> expected[] = {
      {"WARNING: Payload inválido: ", 3},
      {"WARNING: Comando rejeitado por thing_name divergente command_id=\"t\\n", 1},
      {"WARNING: Comando rejeitado por endpoint_id divergente command_id=\"e\\n", 1},
      {"Comando expirado command_id=\"x\\n", 1},
      {"WARNING: Comando rejeitado por assinatura invalida command_id=\"s\\n", 1},
      {"WARNING: Ação não permitida: \"a\\n", 1},
      {"Magic packet emitido command_id=\"w\\n", 1},
      {"Comando duplicado ignorado command_id=\"w\\n", 1},
      {"Executando shutdown command_id=\"d\\n", 1},
  };
  const std::string ownLines[] = {
      "Sem estado local; daemon dormente aguardando vinculo pela CLI",
      "Socket local do Quillmere disponível para a CLI",
      "Quillmere Agent dormente: aguardando vinculo pela CLI (nenhuma credencial encontrada)",
      "Conectado ao IoT Core e inscrito no topico de comandos",
      "Quillmere Agent encerrando",
  };
  std::map<std::string, int> counted;
  for (const std::string& stream : {daemon->out(), daemon->err()}) {
    ASSERT_TRUE(stream.ends_with('\n'));
    size_t start = 0;
    for (size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = stream.substr(start, end - start);
      for (unsigned char b : line) ASSERT_TRUE(b >= 0x20 && b != 0x7f) << base::Quote(line);
      bool known = std::find(std::begin(ownLines), std::end(ownLines), line) != std::end(ownLines);
      for (const auto& [prefix, n] : expected) {
        if (line.starts_with(prefix)) {
          ++counted[prefix];
          known = true;
        }
      }
      EXPECT_TRUE(known) << "a line of nobody's: " << base::Quote(line);
    }
  }
  for (const auto& [prefix, n] : expected) EXPECT_EQ(counted[prefix], n) << prefix;
}

// A flood as anyone who may publish on the commands topic can send one:
// 1,500 unsigned messages of 120 KiB, as fast as the broker takes them, with
// the cloud's own signed commands amid it (which leave long-lived entries
// in the replay filter between the flood's short-lived buffers). The
// daemon's memory stays within 16 MiB of idle at its peak and comes back to
// idle after; only the messages it read publish an event; the journal gets a
// few lines and one that counts the rest; every signed wake, amid the flood
// and right after it, is executed.
TEST_F(DaemonE2E, CommandFloodStaysBoundedAndSignedWakesRun) {
  auto daemon = StartDaemon();
  auto shadow = broker_->Subscribe("$aws/things/thing-e2e/shadow/update");
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  LINK_AND_WAIT_ONLINE(daemon, shadow);
  EXPECT_EQ(EventOf(events->Next()), "agent.health.connected");

  const std::string topic = "quillmere/thing-e2e/commands";
  const int64_t soon = base::UnixSeconds(std::chrono::system_clock::now()) + 120;
  auto unsignedCommand = [&](int i) {
    std::string p = fmt::format(
        R"({{"action":"wake","command_id":"flood-{}","endpoint_id":"ep-other",)"
        R"("target_mac":"AA:BB:CC:DD:EE:01","expires_at":{},"thing_name":"{}","sig":"00","pad":")",
        i, soon, kThing);
    p.append(120 * 1024 - p.size() - 2, 'p');
    return p + "\"}";
  };
  // One goes the whole way first, so that idle counts the code a rejection
  // runs.
  ASSERT_TRUE(broker_->Publish(topic, unsignedCommand(0)));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.rejected/invalid_signature");
  std::this_thread::sleep_for(1s);
  const pid_t pid = daemon->pid();
  const long idle = testing::ProcStatusKb(pid, "VmRSS:");
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM

  constexpr int kFlood = 1500, kSignedEvery = 50;
  std::vector<std::string> flood;
  for (int i = 1; i <= kFlood; ++i) {
    flood.push_back(unsignedCommand(i));
    if (i % kSignedEvery == 0) {
      flood.push_back(Signed("wake", fmt::format("amid-{}", i), "ep-other", "AA:BB:CC:DD:EE:02"));
    }
  }
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker_->PublishEach(topic, flood, 0));
  auto published = std::chrono::steady_clock::now();
  flood.clear();
  ASSERT_TRUE(
      broker_->Publish(topic, Signed("wake", "after-flood", "ep-other", "AA:BB:CC:DD:EE:0F")));
  int amid = 0;
  bool after = false;
  while (auto packet = peer_->Next(15s)) {
    ASSERT_EQ(packet->bytes.size(), 102u);
    if (packet->bytes[11] == 0x02) ++amid;
    if (packet->bytes[11] == 0x0F) {
      after = true;
      break;
    }
  }
  EXPECT_TRUE(after) << "the wake after the flood was not executed";
  EXPECT_EQ(amid, kFlood / kSignedEvery) << "signed wakes amid the flood";
  EXPECT_TRUE(daemon->WaitFor("Rajada de mensagens no topico de comandos encerrada: ", 15s));
  // The memory goes back just after that line.
  std::this_thread::sleep_for(500ms);
  const long peak = testing::ProcStatusKb(pid, "VmHWM:"),
             settled = testing::ProcStatusKb(pid, "VmRSS:");

  int rejected = 0, emitted = 0;
  while (emitted < kFlood / kSignedEvery + 1) {
    auto e = events->Next(5s);
    if (!e) break;
    std::string kind = EventOf(e);
    rejected += kind == "agent.command.rejected/invalid_signature";
    emitted += kind == "agent.wake.emitted";
  }
  std::string err = daemon->err();
  size_t at = err.find("encerrada: ");
  const int dropped = at == std::string::npos ? 0 : std::atoi(err.c_str() + at + 11);
  EXPECT_EQ(rejected + dropped, kFlood) << "a dropped message published an event, or one was lost";
  size_t lines = 0;
  for (size_t p = err.find("Comando rejeitado por assinatura invalida"); p != std::string::npos;
       p = err.find("Comando rejeitado por assinatura invalida", p + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 11u);
  std::printf(
      "flood: %d messages of 120 KiB published in %.2f s; %d rejected, %d dropped, %zu rejection "
      "lines; RSS idle %.2f MiB, peak +%.2f MiB, settled %+.2f%%\n",
      kFlood, std::chrono::duration<double>(published - began).count(), rejected, dropped, lines,
      idle / 1024.0, (peak - idle) / 1024.0, 100.0 * double(settled - idle) / double(idle));
  EXPECT_LE(peak - idle, 16 * 1024) << "peak " << peak << " kB, idle " << idle << " kB";
  EXPECT_LE(double(settled), double(idle) * 1.05) << "settled " << settled << " kB, idle " << idle;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
}

}  // namespace
}  // namespace quillmere
