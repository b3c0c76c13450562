#include "agent/command_kind.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace quillmere::agent {

namespace {

// Every kind: each value of the underlying type that has a row.
std::vector<CommandKind> allKinds() {
  std::vector<CommandKind> kinds;
  using U = std::underlying_type_t<CommandKind>;
  for (unsigned i = 0; i <= std::numeric_limits<U>::max(); ++i) {
    auto kind = static_cast<CommandKind>(i);
    if (!DescribeCommandKind(kind).action.empty()) kinds.push_back(kind);
  }
  return kinds;
}

}  // namespace

CommandKindInfo DescribeCommandKind(CommandKind kind) {
  switch (kind) {
    case CommandKind::kShutdown:
      return {"shutdown", "shutdown", false};
    case CommandKind::kWake:
      // A wake names the computer to be woken.
      return {"wake", "wake", true};
  }
  return {};
}

std::optional<CommandKind> ParseCommandAction(std::string_view action) {
  for (CommandKind kind : allKinds()) {
    if (DescribeCommandKind(kind).action == action) return kind;
  }
  return std::nullopt;
}

std::vector<std::string> Capabilities() {
  std::vector<std::string> out;
  for (CommandKind kind : allKinds()) {
    out.emplace_back(DescribeCommandKind(kind).capability);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillmere::agent
