// Payloads from the commands topic through the agent's intake, with a fixed
// binding whose signing key is known, so that signed commands reach the
// wake and shutdown paths. Those end in recorders: no packet leaves and
// nothing powers off.
#include <string>
#include <string_view>
#include <vector>

#include "agent/command.h"
#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/time.h"
#include "check.h"
#include "input.h"
#include "poweroff/poweroff.h"

using namespace quillmere;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr std::string_view kKey = "fuzz-signing-key-7f3a9c";

class LinesLogger : public base::Logger {
 public:
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view m) override { lines.emplace_back(m); }
  void Warning(std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

// The payload with a valid "sig" member put first, when it decodes; a "sig"
// of the payload's own comes later and wins.
std::string WithSignature(std::string payload) {
  auto cmd = agent::decodeCommand(payload);
  if (!cmd.ok()) return payload;
  size_t open = payload.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || payload[open] != '{') return payload;
  std::string member =
      "\"sig\":\"" + base::HexEncode(base::HmacSha256(kKey, agent::canonicalCommand(*cmd))) + "\"";
  size_t next = payload.find_first_not_of(" \t\r\n", open + 1);
  if (next == std::string::npos || payload[next] != '}') member += ',';
  payload.insert(open + 1, member);
  return payload;
}

// Whether `cmd` passes every check that must come before execution.
bool Authorized(const agent::command& cmd, const config::Config& cfg) {
  return cmd.ThingName == cfg.ThingName &&
         (cmd.Action == "wake" || cmd.EndpointID == cfg.EndpointID) && cmd.ExpiresAt >= kNow &&
         agent::verifyCommandSignature(kKey, cmd) &&
         (cmd.Action == "wake" || cmd.Action == "shutdown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line 1: flags. "S" signs the payload; "C" confirms a shutdown at the
  // local prompt, "X" alone cancels it (neither: no prompt); "P" makes power-off
  // fail; "N" makes the subnet listing fail. The rest is the payload.
  fuzz::Input in(data, size);
  std::string flags = in.Line();
  std::string payload = in.Rest();
  auto has = [&](char c) { return flags.find(c) != std::string::npos; };
  const bool cancels = has('X') && !has('C');
  if (has('S')) payload = WithSignature(payload);

  config::Config cfg;
  cfg.IotEndpoint = "broker.example.com";
  cfg.ThingName = "thing-1";
  cfg.EndpointID = "ep-1";
  cfg.IotToken = base::Secret("iot-token");
  cfg.CommandSigningKey = base::Secret(kKey);
  cfg.UninstallToken = base::Secret("uninstall-token");

  int wakes = 0, powerOffs = 0;
  std::vector<std::string> events;
  agent::Operations o;
  o.relaySubnets = [&]() -> base::Result<std::vector<std::string>> {
    if (has('N')) return base::Error::New("no interfaces");
    return std::vector<std::string>{"192.0.2.0/24", "198.51.100.7/32", "2001:db8::/64"};
  };
  o.wakeSender = [&](std::string_view mac, const std::vector<std::string>& subnets, bool limited,
                     const wol::SendOptions& options) {
    ++wakes;
    // The real sender's parsing with a sender that writes nowhere.
    return wol::sendWith(
        mac, subnets, limited,
        [](const wol::IPv4&, uint16_t, std::span<const uint8_t>) { return base::Error{}; },
        options);
  };
  o.settingsLoader = [&]() -> base::Result<settings::Settings> {
    settings::Settings s = settings::Defaults();
    s.ShutdownConfirmationEnabled = has('C') || has('X');
    return s;
  };
  o.confirmationPrompt = [&](const std::string&, int) -> base::Result<bool> { return has('C'); };
  agent::ScopedOperations ops(o);
  poweroff::ScopedPowerOffHooks power({nullptr, [&] {
                                         ++powerOffs;
                                         return has('P') ? poweroff::ErrShutdownInhibited
                                                         : base::Error{};
                                       }});

  LinesLogger log;
  agent::agent a(log);
  a.now = [] { return base::FromUnixSeconds(kNow); };
  a.setRuntimeBinding(cfg, base::Secret(kKey));
  a.setEventPublisher([&](std::string_view e) {
    events.emplace_back(e);
    return base::Error{};
  });

  // The same payload twice: the replay filter lets it act once at most.
  a.handleMessage(payload);
  a.handleMessage(payload);

  auto cmd = agent::decodeCommand(payload);
  bool authorized = cmd.ok() && Authorized(*cmd, cfg);
  FUZZ_CHECK(wakes + powerOffs <= 1);
  if (wakes) FUZZ_CHECK(authorized && cmd->Action == "wake");
  if (powerOffs) FUZZ_CHECK(authorized && cmd->Action == "shutdown" && !cancels);
  if (authorized && cmd->Action == "wake") FUZZ_CHECK(wakes == 1);
  if (authorized && cmd->Action == "shutdown" && !cancels) FUZZ_CHECK(powerOffs == 1);

  for (const std::string& e : events) {
    auto doc = base::ParseJson(e);
    FUZZ_CHECK(doc.ok() && doc->is_object());
  }
  // The key never reaches an event or a log line (unless the payload itself
  // carried its text).
  if (payload.find(kKey) == std::string::npos) {
    for (const std::string& e : events) FUZZ_CHECK(e.find(kKey) == std::string::npos);
    for (const std::string& l : log.lines) FUZZ_CHECK(l.find(kKey) == std::string::npos);
  }
  return 0;
}
