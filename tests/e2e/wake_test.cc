// `wake` through the daemon as a whole process, unlinked, in a host
// namespace of the test's: a LAN on lan0 where the computer sleeps until its
// magic packet comes, and a second link, lan1, that the settings exclude.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/background_process.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wakeable_host.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Given to peer0 and used as the key of the wake target in settings.json, so the daemon's target
// matches the computer on lan0.
constexpr char kMac[] = "02:77:00:00:00:09";

class WakeE2E : public ::testing::Test {
 protected:
  // Builds two namespaces: host_ runs the agent, lan_ holds the far ends of lan0 and lan1. The
  // test is skipped, with the reason, when a namespace cannot be made.
  void SetUp() override {
    std::string why;
    host_ = testing::NetNamespace::Create(&why);
    // The second namespace is tried only if the first exists, so `why` explains whichever creation
    // failed.
    if (host_) lan_ = testing::NetNamespace::Create(&why);
    if (!host_ || !lan_) GTEST_SKIP() << why;
    ASSERT_EQ(testing::ConnectVeth(*host_, "lan0", "10.77.0.1/24", *lan_, "peer0", ""), "");
    ASSERT_EQ(testing::ConnectVeth(*host_, "lan1", "10.78.0.1/24", *lan_, "peer1", ""), "");
    ASSERT_EQ(lan_->Ip({"link", "set", "peer0", "address", kMac}), "");
    // peer1 gets a different address so nothing addressed to kMac belongs to the excluded link.
    ASSERT_EQ(lan_->Ip({"link", "set", "peer1", "address", "02:77:00:00:00:0b"}), "");
    std::filesystem::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    // The password is on the wire, the file root's and others' not to read.
    std::ofstream(state_ + "/settings.json")
        << R"({"wake_exclude_interfaces":["lan1"],"wake_targets":{")" << kMac
        << R"(":{"secureon":"5e:c0:0e:01:02:03","address":"10.77.0.9","probe_port":22}}})";
    ::chmod((state_ + "/settings.json").c_str(), 0600);
    // The excluded link's far end: it would see any packet sent there.
    excluded_ =
        std::make_unique<testing::WakeableHost>(*lan_, "peer1", "10.78.0.9/24", std::nullopt);
  }

  // windowMs becomes QUILLMERE_WAKE_CONFIRMATION_MS. INVOCATION_ID is non-empty here, unlike the
  // entry test's empty value, which with no arguments only prints usage.
  std::map<std::string, std::string> Env(const std::string& windowMs) const {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"LANG", "en_US.UTF-8"},
            {"INVOCATION_ID", "e2e"},
            {"QUILLMERE_STATE_DIR", state_},
            {"QUILLMERE_SOCKET", socket_},
            {"QUILLMERE_WAKE_CONFIRMATION_MS", windowMs}};
  }
  // Starts the testbed binary inside host_ through `ip netns exec` and leaves it running. Its
  // working directory is the temporary directory.
  std::unique_ptr<testing::BackgroundProcess> InHost(std::vector<std::string> args,
                                                     const std::string& windowMs) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", host_->name(),
                                  testing::BuildDir() + "/quillmere-agent-testbed"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::BackgroundProcess>(argv, Env(windowMs), dir_.path().string());
  }
  testing::ProcessResult Cli(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", host_->name(),
                                  testing::BuildDir() + "/quillmere-agent-testbed"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions o;
    // The window the CLI reports is the daemon's: ShutdownDuringAWindow's client also passes "1"
    // yet reads "Waiting up to 60 s".
    o.env = Env("1");
    return testing::RunProcess(argv, o);
  }

  testing::TempDir dir_;
  // These use dir_, so dir_ must stay declared above them to be constructed first.
  std::string state_ = dir_ / "state";
  std::string socket_ = dir_ / "run/agent.sock";
  std::unique_ptr<testing::NetNamespace> host_, lan_;
  std::unique_ptr<testing::WakeableHost> excluded_;
};

TEST_F(WakeE2E, WakeWaitsUntilTheComputerAnswers) {
  testing::WakeableHost computer(*lan_, "peer0", "10.77.0.9/24", 1500ms);
  auto daemon = InHost({}, "10000");
  ASSERT_TRUE(daemon->WaitFor("Socket local do Quillmere", 10s)) << daemon->err();

  // The MAC is given with dashes; the output and the checks below expect it in colon form.
  auto r = Cli({"wake", "02-77-00-00-00-09", "--wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << daemon->out() << daemon->err();
  // Only the part before "Waiting" is fixed: the subnet broadcast, then the configured address,
  // both on port 9 and both on lan0.
  EXPECT_EQ(r.out.substr(0, r.out.find("Waiting")),
            "Magic packets for 02:77:00:00:00:09 sent to:\n"
            "  10.77.0.255:9  lan0  10.77.0.0/24\n"
            "  10.77.0.9:9  lan0\n");
  EXPECT_THAT(r.out, HasSubstr("02:77:00:00:00:09 is awake: it answered at 10.77.0.9 "));
  // The password went with both packets; nothing went out of lan1.
  auto seen = computer.MagicPackets();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& p : seen) {
    // 108 bytes is 6 bytes of 0xFF, then 16 copies of the 6-byte MAC, then the 6-byte SecureOn
    // password taken from settings.
    ASSERT_EQ(p.payload.size(), 108u) << p.destination;
    EXPECT_EQ(std::vector<uint8_t>(p.payload.end() - 6, p.payload.end()),
              (std::vector<uint8_t>{0x5e, 0xc0, 0x0e, 0x01, 0x02, 0x03}));
  }
  EXPECT_EQ(seen[0].destination, "10.77.0.255:9");
  EXPECT_EQ(seen[1].destination, "10.77.0.9:9");
  EXPECT_TRUE(excluded_->MagicPackets().empty());

  auto status = Cli({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto j = nlohmann::json::parse(status.out);
  // Only lan0's subnet is listed, because lan1 is excluded by wake_exclude_interfaces.
  EXPECT_EQ(j["network_subnets"], nlohmann::json::array({"10.77.0.0/24"}));
  ASSERT_EQ(j["wakes"].size(), 1u);
  EXPECT_EQ(j["wakes"][0]["outcome"], "confirmed");
  EXPECT_EQ(j["wakes"][0]["address"], "10.77.0.9");
  EXPECT_THAT(daemon->out(), HasSubstr("Wake confirmado mac=02:77:00:00:00:09 endereco=10.77.0.9"));
  // The password is in no log line and no output.
  for (const std::string& text : {daemon->out(), daemon->err(), r.out, status.out}) {
    // Searches for the first three octets of the password.
    EXPECT_EQ(text.find("5e:c0:0e"), std::string::npos);
  }
}

// A stopping daemon ends its watch at once; a wait for it ends too.
TEST_F(WakeE2E, ShutdownDuringAWindow) {
  // Built with std::nullopt instead of a delay, unlike the computer in
  // WakeWaitsUntilTheComputerAnswers. The 60-second window it is watched for is far longer than
  // this test's checks allow.
  testing::WakeableHost computer(*lan_, "peer0", "10.77.0.9/24", std::nullopt);
  auto daemon = InHost({}, "60000");
  ASSERT_TRUE(daemon->WaitFor("Socket local do Quillmere", 10s)) << daemon->err();
  auto wait = InHost({"wake", kMac, "--wait"}, "1");
  ASSERT_TRUE(wait->WaitFor("Waiting up to 60 s", 10s)) << wait->err();
  // Gives the daemon time to be inside its confirmation window before it is stopped.
  std::this_thread::sleep_for(1s);
  auto before = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(5s), 0);
  // Stopping took under 2 s although the window had about 59 s left.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The waiting client also ends, with status 1, rather than waiting out the window.
  EXPECT_EQ(wait->Wait(5s), 1) << wait->out() << wait->err();
}

}  // namespace
}  // namespace quillmere
