/*
 * Converts discovered network interfaces into the label, MAC, type and state records sent with
 * pairing. A discovery failure goes to the optional sink and yields no interfaces.
 */
#include "agent/netreport.h"

#include <fmt/format.h>

#include "netdiscovery/netdiscovery.h"

namespace quillmere::agent {

std::vector<cloud::NetworkInterface> collectNetworkInterfaces(
    const std::function<void(std::string_view)>& sink) {
  auto ifaces = netdiscovery::Discover();
  if (!ifaces.ok()) {
    if (sink) {
      sink(fmt::format("pair: nao foi possivel listar interfaces de rede: {}\n", ifaces.error()));
    }
    return {};
  }
  std::vector<cloud::NetworkInterface> out;
  for (const auto& i : *ifaces) out.push_back({i.Label, i.MAC, i.Type, i.State});
  return out;
}

}  // namespace quillmere::agent
