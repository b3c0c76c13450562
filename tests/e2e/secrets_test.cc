// No secret the cloud hands out ever reaches what the daemon prints (its
// journal), what the CLI prints, or the state directory in the clear: a
// whole link, refresh and unlink, and the failures of malformed answers,
// with secrets that are easy to recognise in any fragment.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_fixture.h"

namespace quillmere {
namespace {

struct Secret {
  const char* what;
  const char* value;
};

// Every value is unlike any other text of the system, so that a window of a
// few characters of it is proof enough of a leak.
constexpr Secret kDeviceCode{"device code", "dvc-Qz7Wm3Kx9Rb2Lp5T"};
constexpr Secret kBootstrapToken{"bootstrap token", "bst-Hj4Vn8Yc1Fq6Zs3D"};
constexpr Secret kIotToken{"IoT token", "iot-Tg5Xb2Wk7Mr9Qh4N"};
constexpr Secret kSigningKey{"signing key", "sgk-Pd8Lz3Jv6Cw1Ny5B"};
constexpr Secret kUninstallToken{"uninstall token", "uni-Rf2Kq7Xm4Hs9Vd6G"};
constexpr Secret kNewIotToken{"refreshed IoT token", "iot-Bw6Nc1Tz8Gk3Pj7Y"};
constexpr Secret kNewSigningKey{"refreshed signing key", "sgk-Mx9Dq4Rv2Fl7Hc5S"};
// The binding a relink puts in place.
constexpr Secret kRelinkIotToken{"relinked IoT token", "iot-Uv3Hs8Ld1Wq6Kt2Z"};
constexpr Secret kRelinkSigningKey{"relinked signing key", "sgk-Ye7Cb4Np9Jm2Xr6F"};
constexpr Secret kRelinkUninstallToken{"relinked uninstall token", "uni-Gn5Tw1Qk8Zd3Ba7M"};
constexpr Secret kAll[] = {kDeviceCode,       kBootstrapToken,      kIotToken,      kSigningKey,
                           kUninstallToken,   kNewIotToken,         kNewSigningKey, kRelinkIotToken,
                           kRelinkSigningKey, kRelinkUninstallToken};
constexpr size_t kWindow = 8;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class SecretsE2E : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped()) return;
    cloud_->Route(
        "/agent/pairing/device-code",
        FakeAnswer::Json(201,
                         fmt::format(R"({{"device_code":"{}","user_code":"WXYZ-1234",)"
                                     R"("verification_uri":"https://portal.example.test/activate",)"
                                     R"("expires_in":300,"interval":5}})",
                                     kDeviceCode.value)));
    cloud_->Route(
        "/agent/pairing/token",
        FakeAnswer::Json(200, fmt::format(R"({{"bootstrap_token":"{}","token_type":"bootstrap"}})",
                                          kBootstrapToken.value)));
    cloud_->Route("/agent/bootstrap", FakeAnswer::Json(200, BootstrapAnswer()));
    cloud_->Route("/agent/uninstall", FakeAnswer::Json(204, ""));
  }

  // A binding whose token expires within the refresh window, so that the
  // session refreshes it as soon as it starts.
  static std::string BootstrapAnswer(int64_t expiresAt = 0) {
    int64_t soon = expiresAt != 0 ? expiresAt
                                  : base::UnixSeconds(std::chrono::system_clock::now()) + 24 * 3600;
    return fmt::format(
        R"({{"iot_endpoint":"localhost","thing_name":"thing-e2e",)"
        R"("iot_token":"{}","command_signing_key":"{}",)"
        R"("iot_token_expires_at":{},"uninstall_token":"{}","endpoint_id":"ep-e2e"}})",
        kIotToken.value, kSigningKey.value, soon, kUninstallToken.value);
  }

  testing::ProcessResult RecordedCli(std::vector<std::string> args,
                                     std::optional<std::string> input = std::nullopt) {
    std::string name = "cli";
    for (const auto& a : args) name += " " + a;
    auto r = Cli(std::move(args), std::move(input));
    texts_.emplace_back(name + " stdout", r.out);
    texts_.emplace_back(name + " stderr", r.err);
    return r;
  }

  void RecordDaemon(const testing::BackgroundProcess& d) {
    texts_.emplace_back("daemon stdout", d.out());
    texts_.emplace_back("daemon stderr", d.err());
  }

  // Every regular file under the state directory, as it is now.
  void RecordStateDir(const std::string& when) {
    std::error_code ec;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(state_, ec)) {
      if (e.is_regular_file()) {
        texts_.emplace_back(when + " " + e.path().filename().string(), ReadFile(e.path()));
        ++files;
      }
    }
    EXPECT_GT(files, 0) << "nothing in the state directory " << when;
  }

  // Fails for each text that holds any window of any secret.
  void ExpectNoSecretShown() {
    ASSERT_FALSE(texts_.empty());
    for (const auto& [where, text] : texts_) {
      for (const Secret& s : kAll) {
        std::string_view v(s.value);
        for (size_t i = 0; i + kWindow <= v.size(); ++i) {
          size_t at = text.find(v.substr(i, kWindow));
          if (at == std::string::npos) continue;
          size_t from = at < 60 ? 0 : at - 60;
          ADD_FAILURE() << where << " shows the " << s.what << ": ..." << text.substr(from, 160)
                        << "...";
          break;
        }
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> texts_;
};

TEST_F(SecretsE2E, LinkRefreshAndUnlinkShowNoSecret) {
  cloud_->Route(
      "/agent/token/refresh",
      FakeAnswer::Json(200, fmt::format(R"({{"iot_token":"{}","command_signing_key":"{}",)"
                                        R"("expires_at":4102444800}})",
                                        kNewIotToken.value, kNewSigningKey.value)));
  auto daemon = StartDaemon();
  auto events = broker_->Subscribe("quillmere/thing-e2e/events");
  auto link = RecordedCli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err << daemon->err();
  ASSERT_TRUE(daemon->WaitFor("Credenciais renovadas; reconectando com o novo token", 10s))
      << daemon->out() << daemon->err();
  ASSERT_EQ(EventOf(events->Next()), "agent.health.connected");
  // The refreshed key verifies commands; the old one no longer does.
  ASSERT_TRUE(broker_->Publish(
      "quillmere/thing-e2e/commands",
      Signed("wake", "w-1", "ep-other", "AA:BB:CC:DD:EE:01", kNewSigningKey.value)));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.received");
  EXPECT_EQ(EventOf(events->Next()), "agent.wake.emitted");
  ASSERT_TRUE(
      broker_->Publish("quillmere/thing-e2e/commands",
                       Signed("wake", "w-2", "ep-other", "AA:BB:CC:DD:EE:02", kSigningKey.value)));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.rejected/invalid_signature");
  ASSERT_TRUE(broker_->Publish("quillmere/thing-e2e/commands", R"({"action":"wake",)"));
  EXPECT_EQ(EventOf(events->Next()), "agent.command.rejected/malformed_event");

  EXPECT_EQ(RecordedCli({"status"}).status, 0);
  EXPECT_EQ(RecordedCli({"diagnostics", "enable"}).status, 0);
  RecordStateDir("linked");
  auto refreshes = cloud_->RequestsTo("/agent/token/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // Sanity of the scan itself: the cloud was sent the secrets it should be.
  EXPECT_NE(refreshes[0].body.find(kUninstallToken.value), std::string::npos);

  EXPECT_EQ(RecordedCli({"unlink"}, "n\n").status, 1);
  auto unlink = RecordedCli({"unlink"}, "y\n");
  EXPECT_EQ(unlink.status, 0) << unlink.out << unlink.err;
  ASSERT_EQ(cloud_->RequestsTo("/agent/uninstall").size(), 1u);
  EXPECT_EQ(RecordedCli({"status"}).status, 0);
  RecordStateDir("unlinked");
  // The cloud goes away: the errors of a new link show no secret either.
  cloud_->Stop();
  EXPECT_NE(RecordedCli({"link"}).status, 0);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  RecordDaemon(*daemon);
  ExpectNoSecretShown();
}

// A refresh answer that is not valid JSON carries the new secrets; the error
// that makes the binding invalid must not quote them.
TEST_F(SecretsE2E, MalformedRefreshAnswerShowsNoSecret) {
  cloud_->Route("/agent/token/refresh",
                FakeAnswer::Json(200, fmt::format(R"({{"iot_token":"{}","command_signing_key":"{})",
                                                  kNewIotToken.value, kNewSigningKey.value)));
  auto daemon = StartDaemon();
  auto link = RecordedCli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  ASSERT_TRUE(daemon->WaitFor("Refresh de credenciais com resultado ambiguo", 10s))
      << daemon->out() << daemon->err();
  auto status = RecordedCli({"status"});
  EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
  RecordStateDir("invalid");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  RecordDaemon(*daemon);
  ExpectNoSecretShown();
}

// The same for a bootstrap answer that breaks off inside the secrets.
TEST_F(SecretsE2E, MalformedBootstrapAnswerShowsNoSecret) {
  std::string answer = BootstrapAnswer();
  cloud_->Route("/agent/bootstrap",
                FakeAnswer::Json(200, answer.substr(0, answer.find(kUninstallToken.value) + 12)));
  auto daemon = StartDaemon();
  EXPECT_NE(RecordedCli({"link"}).status, 0);
  EXPECT_EQ(cloud_->RequestsTo("/agent/bootstrap").size(), 1u);
  EXPECT_EQ(RecordedCli({"status"}).status, 0);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  RecordDaemon(*daemon);
  ExpectNoSecretShown();
}

// An unlink whose outcome the cloud leaves unknown keeps its intent and the
// revocation it still owes (with the uninstall token) in the store, where
// they must stay encrypted; the next start finds them there.
TEST_F(SecretsE2E, UnlinkWithUnknownOutcomeThenRelinkShowNoSecret) {
  cloud_->Route("/agent/bootstrap", FakeAnswer::Json(200, BootstrapAnswer(4102444800)));
  cloud_->Route("/agent/uninstall", FakeAnswer::Json(500, R"({"error":"internal"})"));
  auto daemon = StartDaemon();
  auto link = RecordedCli({"link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  auto unlink = RecordedCli({"unlink"}, "y\n");
  EXPECT_EQ(unlink.status, 1);
  EXPECT_NE(unlink.err.find("cloud_revoke_http_500"), std::string::npos) << unlink.err;
  auto status = RecordedCli({"status"});
  EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
  RecordStateDir("unlink pending");
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(20s), 0);
  RecordDaemon(*daemon);

  auto again = StartDaemon();
  status = RecordedCli({"status"});
  EXPECT_EQ(status.out.substr(0, 15), "state: invalid\n") << status.out;
  EXPECT_NE(RecordedCli({"unlink"}, "y\n").status, 0);
  RecordStateDir("restarted");

  // A relink settles it; the old binding's revocation fails again and is
  // kept, uninstall token included, inside the new binding.
  cloud_->Route(
      "/agent/bootstrap",
      FakeAnswer::Json(200, fmt::format(R"({{"iot_endpoint":"localhost",)"
                                        R"("thing_name":"thing-e2e","iot_token":"{}",)"
                                        R"("command_signing_key":"{}",)"
                                        R"("iot_token_expires_at":4102444800,)"
                                        R"("uninstall_token":"{}","endpoint_id":"ep-2"}})",
                                        kRelinkIotToken.value, kRelinkSigningKey.value,
                                        kRelinkUninstallToken.value)));
  auto relink = RecordedCli({"relink"}, "y\n");
  ASSERT_EQ(relink.status, 0) << relink.out << relink.err;
  status = RecordedCli({"status"});
  EXPECT_NE(status.out.find("revocation_pending: true\n"), std::string::npos) << status.out;
  RecordStateDir("relinked");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(20s), 0);
  RecordDaemon(*again);
  ExpectNoSecretShown();
}

}  // namespace
}  // namespace quillmere
