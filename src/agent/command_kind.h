// The kinds of command the cloud may send. Each kind has one row in
// DescribeCommandKind: its "action" word on the wire, the capability the
// agent advertises for it, and how its endpoint_id is read. A new kind does
// not compile until that row and the switch that runs it (handleMessage)
// are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::agent {

enum class CommandKind : std::uint8_t {
  kShutdown,
  kWake,
};

struct CommandKindInfo {
  std::string_view action;      // the command's "action" member
  std::string_view capability;  // advertised in the shadow and in status
  // endpoint_id names the computer the command acts on, which may be
  // another one; otherwise it must name this agent's endpoint.
  bool endpointNamesTarget = false;
};

CommandKindInfo DescribeCommandKind(CommandKind kind);

// The kind whose action is `action`, exactly; nullopt for any other text
// (refused as "invalid_action").
std::optional<CommandKind> ParseCommandAction(std::string_view action);

// Every kind's capability, sorted: what the shadow and the status
// advertise.
std::vector<std::string> Capabilities();

}  // namespace quillmere::agent
