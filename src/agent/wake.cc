// A wake as the settings shape it, and its confirmation: the history of
// wakes, the outcome's log line and, when asked for, its event.
#include <fmt/format.h>

#include <map>

#include "agent/command_kind.h"
#include "agent/operations.h"
#include "agent/runtime.h"
#include "base/text.h"
#include "ipc/protocol.h"
#include "netdiscovery/route.h"

namespace quillmere::agent {

namespace {

using wakeconfirm::Outcome;

}  // namespace

// Maps a send error to its wire code, with kSendError for anything that is neither a missing
// broadcast address nor an invalid MAC.
base::WireCode wakeFailureReason(const base::Error& err) {
  return base::Is(err, wol::ErrNoBroadcastAddress) ? base::WireCode::kNoBroadcastTarget
         : base::Is(err, wol::ErrInvalidMAC)       ? base::WireCode::kInvalidTargetMac
                                                   : base::WireCode::kSendError;
}

// Replaces any earlier tracker, and the tracker reports each settled wake back through reportWake.
void agent::enableWakeConfirmation(wakeconfirm::Hooks hooks) {
  tracker_ = std::make_unique<wakeconfirm::Tracker>(
      [this](const wakeconfirm::Wake& w) { reportWake(w); }, std::move(hooks));
}

agent::WakeDone agent::sendWake(std::string_view mac, const command* cmd) {
  auto loaded = ops().settingsLoader();
  if (!loaded.ok()) {
    log.Warning(fmt::format(
        "Falha ao carregar settings locais; wake segue sem ajustes por alvo: {}", loaded.error()));
  }
  // A settings load failure falls back to defaults, so the wake still goes out without per-target
  // options.
  const settings::Settings s = loaded.ok() ? std::move(*loaded) : settings::Defaults();
  for (const std::string& problem : s.Problems) log.Warning(problem);
  auto subnets = ops().relaySubnets();
  std::vector<std::string> list = subnets.ok() ? *subnets : std::vector<std::string>{};

  wol::SendOptions options;
  const settings::WakeTarget* target = s.TargetFor(mac);
  if (target) {
    options.port = static_cast<uint16_t>(target->Port);
    options.password = target->SecureOn.Clone();
    if (target->Address) options.extra.push_back(*target->Address);
  }
  // Each destination goes out where the kernel routes it: never out of an
  // interface the settings exclude, whatever the subnet list or a target's
  // address says.
  std::map<std::string, netdiscovery::Route> routes;
  // Called for each destination before sending. It also records the route of each admitted
  // destination, keyed the same way as the send result's Sent entries, for the confirmation below.
  options.admit = [&](const wol::IPv4& ip) -> base::Error {
    auto route = netdiscovery::SystemRouteTo(ip);
    // An address with no route is admitted and left unrecorded, so its Sent entry later gets an
    // empty interface.
    if (!route.ok()) return {};  // the send itself says what is wrong
    if (s.Excluded(route->Interface)) {
      return base::Error::New(
          fmt::format("wol: interface {} excluida nas settings", base::Quote(route->Interface)));
    }
    routes[wol::AddrText(ip, options.port)] = *route;
    return {};
  };
  WakeDone done;
  std::tie(done.result, done.err) = ops().wakeSender(mac, list, false, options);
  auto hw = base::ParseMAC(mac);
  // Tracking needs a clean send, at least one destination, an enabled tracker and a MAC that
  // parses. Otherwise the result goes back without a record.
  if (done.err || done.result.Sent.empty() || !tracker_ || !hw) return done;

  // Maps each relay subnet's broadcast destination to its trimmed CIDR, so the sent list can name
  // the subnet that each packet went to.
  std::map<std::string, std::string> subnetOf;
  for (const std::string& cidr : list) {
    if (auto b = wol::BroadcastAddr(cidr); b.ok()) {
      subnetOf.emplace(wol::AddrText(*b, options.port), base::TrimSpace(cidr));
    }
  }
  wakeconfirm::Wake w;
  w.time = now();
  w.mac = base::FormatMAC(*hw);
  if (cmd) {
    w.commandID = echoedField(cmd->CommandID);
    w.endpointID = echoedField(cmd->EndpointID);
  }
  wakeconfirm::Target t;
  t.mac = *hw;
  // Each sent destination gets its interface and subnet, or empty text when unknown, and the
  // tracker probes the interface indexes of the routed ones.
  for (const std::string& to : done.result.Sent) {
    auto r = routes.find(to);
    auto sn = subnetOf.find(to);
    w.sent.push_back(
        {r != routes.end() ? r->second.Interface : "", to, sn != subnetOf.end() ? sn->second : ""});
    if (r != routes.end()) t.interfaces.push_back(r->second.Index);
  }
  // A configured target address is probed unless its route marks it as a broadcast address.
  if (target && target->Address) {
    auto r = routes.find(wol::AddrText(*target->Address, options.port));
    // The broadcast address of a subnet here cannot answer a probe.
    if (r == routes.end() || !r->second.Broadcast) t.address = *target->Address;
  }
  if (target && target->ProbePort) t.ports = {static_cast<uint16_t>(target->ProbePort)};
  // A positive wakeWindow overrides the settings' confirmation seconds.
  t.window = wakeWindow.count() > 0 ? wakeWindow : std::chrono::seconds(s.WakeConfirmationSeconds);
  done.record = tracker_->Start(std::move(w), std::move(t));
  return done;
}

base::Result<wakeconfirm::Wake> agent::localWake(std::string_view mac) {
  // Binds the WakeDone fields in their declaration order, here the error, the send result and the
  // tracker's record.
  auto [err, result, record] = sendWake(mac, nullptr);
  if (err) {
    log.Error(fmt::format("Falha ao emitir magic packet (wake local): {}", err));
    return ipc::CodedError(wakeFailureReason(err));
  }
  if (result.Sent.empty()) {
    log.Error("Magic packet nao emitido (wake local) " + result.Summary());
    return ipc::CodedError(base::WireCode::kSendError);
  }
  log.Info("Magic packet emitido (wake local) " + result.Summary());
  // With tracking on, the pending record is returned, and its outcome is reported later through
  // reportWake.
  if (record) return *record;
  // Confirmation is off: the wake as sent, never to be confirmed.
  wakeconfirm::Wake w;
  w.time = now();
  if (auto hw = base::ParseMAC(mac)) w.mac = base::FormatMAC(*hw);
  for (const std::string& to : result.Sent) w.sent.push_back({"", to, ""});
  return w;
}

// Called by the tracker once a wake settles: logs the outcome, then may publish it as a command
// event.
void agent::reportWake(const wakeconfirm::Wake& w) {
  std::string who = "mac=" + w.mac;
  if (!w.commandID.empty()) who += " command_id=" + logField(w.commandID);
  switch (w.outcome) {
    case Outcome::kConfirmed:
      log.Info(
          fmt::format("Wake confirmado {} endereco={} segundos={}", who, w.address, w.seconds));
      break;
    case Outcome::kNotConfirmed:
      log.Warning(
          fmt::format("Wake nao confirmado {}: sem resposta em {} s", who, w.windowSeconds));
      break;
    case Outcome::kNoAddress:
      log.Warning(fmt::format("Wake nao confirmado {}: nenhum endereco conhecido para o MAC", who));
      break;
    case Outcome::kAddressTaken:
      log.Warning(
          fmt::format("Wake nao confirmado {}: endereco {} respondido por outro dispositivo {}",
                      who, w.address, w.otherMAC));
      break;
    case Outcome::kPending:
      // A pending wake has no outcome yet, so nothing is logged or published.
      return;
  }
  // Only a cloud command's wake is told to the cloud, and only when the
  // settings ask: the cloud does not know these events yet.
  if (w.commandID.empty()) return;
  auto s = ops().settingsLoader();
  // A settings load failure counts as events off.
  if (!s.ok() || !s->WakeConfirmationEvents) return;
  command cmd;
  cmd.Action = DescribeCommandKind(CommandKind::kWake).action;
  cmd.CommandID = w.commandID;
  cmd.EndpointID = w.endpointID;
  const std::string_view outcome = wakeconfirm::OutcomeName(w.outcome);
  agentCommandEvent e = commandEvent(fmt::format("agent.wake.{}", outcome), outcome, "", 0, cmd);
  e.TargetMAC = w.mac;
  e.Address = w.address;
  // The confirmation time is sent only for a confirmed wake.
  if (w.outcome == Outcome::kConfirmed) e.ConfirmationSeconds = w.seconds;
  publish(Family::kCommand, encodeEvent(e));
}

}  // namespace quillmere::agent
