#include "poweroff/poweroff.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::poweroff {
namespace {

TEST(InhibitsShutdown, ExactColonSeparatedPart) {
  std::map<std::string, bool> cases = {
      {"shutdown", true},
      {"shutdown:sleep", true},
      {"sleep:shutdown", true},
      {"handle-power-key:shutdown", true},
      {"idle::shutdown:", true},
      {"sleep", false},
      {"", false},
      {"Shutdown", false},
      {" shutdown", false},
      {"shutdown ", false},
      {"shutdowns:sleep", false},
      {"handle-power-key", false},
  };
  for (const auto& [what, want] : cases) EXPECT_EQ(inhibitsShutdown(what), want) << what;
}

TEST(PowerOffHooks, ScopedReplacementIsRestored) {
  int calls = 0;
  {
    ScopedPowerOffHooks hooks({.connectBus = nullptr, .powerOff = [&] {
                                 ++calls;
                                 return base::Error{};
                               }});
    EXPECT_FALSE(PowerOff());
    EXPECT_EQ(calls, 1);
    // The connector left empty is still the one in force.
    EXPECT_TRUE(static_cast<bool>(Hooks().connectBus));
  }
  ScopedPowerOffHooks unreachable(
      {.connectBus = [] { return base::Result<Bus>(base::Error::New("no bus")); },
       .powerOff = nullptr});
  // Back to the logind procedure, which maps the connector's failure.
  base::Error err = PowerOff();
  EXPECT_TRUE(err.SameAs(ErrShutdownInhibited));
  EXPECT_EQ(err.Message(), "poweroff: shutdown_inhibited");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillmere::poweroff
