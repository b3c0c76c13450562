/*
 * Tests the poweroff package without a running logind: which inhibitor "what" strings block
 * shutdown, how hooks installed by ScopedPowerOffHooks take effect and come back, and what
 * PowerOff and BusAt do when the bus client library cannot be loaded. A ScopedPowerOffHooks holds
 * its hooks for its scope, and a member left null keeps the hook already in force. CapturedStderr
 * points file descriptor 2 at a temporary file, so the single line the logger writes can be read
 * back and counted.
 */
#include "poweroff/poweroff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::poweroff {
namespace {

// The string is split at colons and a part must equal "shutdown" exactly, case included; empty
// parts, as in "idle::shutdown:", are allowed, but a padded or longer word such as " shutdown" or
// "shutdowns" never matches.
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
    // Setting powerOff replaces the whole procedure, so no bus is touched and the lambda's counter
    // records each call.
    ScopedPowerOffHooks hooks({.connectBus = nullptr, .powerOff = [&] {
                                 ++calls;
                                 return base::Error{};
                               }});
    EXPECT_OK(PowerOff());
    EXPECT_EQ(calls, 1);
    // The connector left empty is still the one in force.
    EXPECT_TRUE(static_cast<bool>(Hooks().connectBus));
  }
  // The first scope has ended, so its powerOff is gone; this scope only supplies a connector that
  // always fails, which the logind procedure must turn into ErrShutdownInhibited.
  ScopedPowerOffHooks unreachable(
      {.connectBus = [] { return base::Result<Bus>(base::Error::New("no bus")); },
       .powerOff = nullptr});
  // Back to the logind procedure, which maps the connector's failure.
  base::Error err = PowerOff();
  EXPECT_TRUE(err.SameAs(ErrShutdownInhibited));
  EXPECT_EQ(err.Message(), "poweroff: shutdown_inhibited");
  // Still 1, so the powerOff from the closed scope was not called again.
  EXPECT_EQ(calls, 1);
}

// Standard error, where the journal logger writes, sent to a file for the
// object's lifetime.
class CapturedStderr {
 public:
  // Flushing first sends text already buffered to the old stderr; after dup2 the FILE is closed,
  // leaving descriptor 2 as the only writer to the file.
  CapturedStderr() : path_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* f = std::fopen(path_.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  // Puts the saved descriptor back on 2 and closes the copy, so stderr is restored even when an
  // assertion ends the case early.
  ~CapturedStderr() {
    dup2(saved_, 2);
    close(saved_);
  }
  // Opens the file afresh for each call and reads it byte by byte up to EOF, so it sees everything
  // written so far.
  std::string Text() const {
    std::string text;
    FILE* f = std::fopen(path_.c_str(), "r");
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// The .libsystemd hook names the library to load: a missing file fails when it is opened, and libm
// loads but lacks the sd_bus_ symbols. Across three rounds of both PowerOff and BusAt, six
// attempts in all, stderr must hold exactly one line, so the reason is logged once and not on
// every attempt.
TEST(PowerOffLibrary, WithoutTheBusClientEveryAttemptRefusesAndTheReasonIsLoggedOnce) {
  struct Case {
    std::string library, reason;
  } cases[] = {
      {"libquillmere-absent.so.0", "libquillmere-absent.so.0: cannot open shared object file"},
      // A library that is there but is not libsystemd.
      {"libm.so.6", "undefined symbol: sd_bus_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    CapturedStderr captured;
    ScopedPowerOffHooks hooks(
        {.connectBus = nullptr, .powerOff = nullptr, .libsystemd = c.library});
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_TRUE(PowerOff().SameAs(ErrShutdownInhibited));
      EXPECT_FALSE(BusAt("unix:path=/nonexistent/quillmere/bus")().ok());
    }
    std::string text = captured.Text();
    EXPECT_THAT(text, ::testing::StartsWith("ERROR: Biblioteca necessaria indisponivel: "));
    EXPECT_THAT(text, ::testing::HasSubstr(c.reason));
    // Counting newlines counts logged lines; a second report of the failure would make this 2 or
    // more.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

}  // namespace
}  // namespace quillmere::poweroff
