/*
 * Keeps one process-wide Operations set, built on first use. ops exposes it read-only.
 * ScopedOperations overrides only the members it is given, but its destructor restores the whole
 * saved set, so nested scopes must end in reverse order of creation.
 */
#include "agent/operations.h"

#include "netdiscovery/netdiscovery.h"

namespace quillmere::agent {

namespace {

Operations& current() {
  // Defaults: subnets from discovered interfaces, the wake library's sender, the settings file at
  // its default path, and no confirmation prompt.
  static Operations o{
      collectNetworkSubnets,
      [](std::string_view mac, const std::vector<std::string>& subnets, bool limited,
         const wol::SendOptions& options) { return wol::Send(mac, subnets, limited, options); },
      [] { return settings::Load(settings::kDefaultPath); },
      nullptr,
  };
  return o;
}

}  // namespace

const Operations& ops() { return current(); }

ScopedOperations::ScopedOperations(Operations o) : saved_(current()) {
  Operations& c = current();
  if (o.relaySubnets) c.relaySubnets = std::move(o.relaySubnets);
  if (o.wakeSender) c.wakeSender = std::move(o.wakeSender);
  if (o.settingsLoader) c.settingsLoader = std::move(o.settingsLoader);
  if (o.confirmationPrompt) c.confirmationPrompt = std::move(o.confirmationPrompt);
}

ScopedOperations::~ScopedOperations() { current() = std::move(saved_); }

base::Result<std::vector<std::string>> collectNetworkSubnets() {
  auto ifaces = netdiscovery::Discover();
  if (!ifaces.ok()) return ifaces.error();
  return netdiscovery::SubnetsOf(*ifaces);
}

base::Result<std::vector<std::string>> linuxRelaySubnets() {
  auto s = ops().settingsLoader();
  // If settings cannot be loaded, or they list no excluded interfaces, every system interface
  // stays a relay candidate.
  if (!s.ok() || s->WakeExcludeInterfaces.empty()) return netdiscovery::SystemRelaySubnets();
  return netdiscovery::SystemRelaySubnets(
      [&s](std::string_view name) { return s->Excluded(name); });
}

}  // namespace quillmere::agent
