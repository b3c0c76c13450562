// The agent's replaceable process-wide operations: where wake finds its
// subnets, how it sends, where shutdown reads the settings, and the local
// confirmation dialog that this platform does not have.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "settings/settings.h"
#include "wol/wol.h"

namespace quillmere::agent {

struct Operations {
  std::function<base::Result<std::vector<std::string>>()> relaySubnets;
  std::function<std::pair<wol::Result, base::Error>(
      std::string_view mac, const std::vector<std::string>& subnets, bool limitedBroadcast,
      const wol::SendOptions& options)>
      wakeSender;
  std::function<base::Result<settings::Settings>()> settingsLoader;
  // Asks the user to confirm a shutdown (language, seconds); empty here.
  std::function<base::Result<bool>(const std::string& lang, int seconds)> confirmationPrompt;
};

const Operations& ops();

// Installs `o` for its lifetime (start-up or a test), restoring the previous
// set after; members left empty keep the operation in force.
class ScopedOperations {
 public:
  explicit ScopedOperations(Operations o);
  ~ScopedOperations();
  ScopedOperations(const ScopedOperations&) = delete;
  ScopedOperations& operator=(const ScopedOperations&) = delete;

 private:
  Operations saved_;
};

// The default relay-subnet source: the subnets of the discovered interfaces.
base::Result<std::vector<std::string>> collectNetworkSubnets();
// This platform's source: the relay candidates over the system's interfaces,
// less those the settings keep wake packets off.
base::Result<std::vector<std::string>> linuxRelaySubnets();

}  // namespace quillmere::agent
