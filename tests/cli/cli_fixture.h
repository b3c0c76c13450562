// The command-line tool as a process against a real control-channel server
// in the test, with scripted daemon answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli_process.h"
#include "fake_daemon.h"
#include "ipc/protocol.h"
#include "support/temp_dir.h"

namespace quillmere {

using base::Error;
using ipc::CodedError;
using ipc::EmitFunc;
using ipc::StartPairingParams;
using ipc::StatusPayload;
using testing::CliOptions;
using testing::CliProcess;
using testing::CliResult;
using testing::FakeDaemon;
using testing::RecordingHandler;
using testing::TempDir;

inline const char* const kUsageLead =
    "Usage: quillmere-agent <status|link|unlink|relink|diagnostics>";
inline const std::string kUnavailable =
    "service_unavailable: the quillmere-agent daemon did not respond.\n"
    "Check with: systemctl status quillmere-agent  |  journalctl -u quillmere-agent\n";
inline const std::string kCodeLine =
    "To finish linking, go to https://example.test/activate and enter the code WXYZ-1234\n";

inline StatusPayload linkedStatus(std::string endpoint = "ep-42") {
  return {"linked",
          std::move(endpoint),
          "Office PC",
          "0.1.1",
          true,
          false,
          false,
          "running",
          "linux",
          {"shutdown", "wake"},
          {"192.168.1.0/24", "10.0.0.0/8"},
          "",
          ""};
}

inline StatusPayload unlinkedStatus() {
  StatusPayload s;
  s.state = "unlinked";
  s.agent_version = "0.1.1";
  s.agent_platform = "linux";
  s.capabilities = {"shutdown", "wake"};
  return s;
}

// The session learns of the interrupt through its connection, on the
// daemon's own time.
inline bool firedWithin10s(const base::Signal& s) {
  auto [ctx, cancel] = base::WithTimeout(s.context(), std::chrono::seconds(10));
  ctx.Wait();
  cancel();
  return s.Fired();
}

inline std::vector<std::string> ops(RecordingHandler& h) {
  auto calls = h.Calls();
  std::erase(calls, "get_status");
  return calls;
}

class CliTest : public ::testing::Test {
 protected:
  CliOptions options(std::optional<std::string> input = std::nullopt,
                     std::string lang = "en_US.UTF-8") {
    CliOptions o;
    o.env = {{"LANG", lang}, {"QUILLMERE_SOCKET", sock}};
    o.input = std::move(input);
    return o;
  }
  CliResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                std::string lang = "en_US.UTF-8") {
    return runWith(std::move(args), options(std::move(input), std::move(lang)));
  }
  CliResult runWith(std::vector<std::string> args, const CliOptions& o) {
    args.insert(args.begin(), CLI_TESTBED);
    return CliProcess(args, o).Wait();
  }
  // A copy of the tool that any user may run wherever the build tree lives.
  std::string toolForEveryone() {
    ::chmod(bin.path().c_str(), 0755);
    std::string tool = bin / "tool";
    if (!std::filesystem::exists(tool)) std::filesystem::copy_file(CLI_TESTBED, tool);
    ::chmod(tool.c_str(), 0755);
    return tool;
  }
  // Both pairing operations (link and relink) run `flow`.
  void pairsWith(std::function<Error(const base::Context&, const EmitFunc&)> flow) {
    handler.on_start_pairing = [flow](const base::Context& ctx, const StartPairingParams&,
                                      const EmitFunc& emit) { return flow(ctx, emit); };
    handler.on_relink = flow;
  }
  // Pairing that shows a code, is approved and ends linked.
  void pairsSuccessfully(std::string endpoint = "ep-42",
                         std::string address = "https://example.test/activate") {
    pairsWith([this, endpoint, address](const base::Context&, const EmitFunc& emit) {
      emit({"code", "WXYZ-1234", address, ""});
      emit({"approved", "", "", ""});
      emit({"bootstrapped", "", "", ""});
      handler.SetStatus(linkedStatus(endpoint));
      return Error{};
    });
  }
  // Pairing that shows a code and then waits for its context to end.
  void pairsUntilCancelled() {
    pairsWith([this](const base::Context& ctx, const EmitFunc& emit) {
      emit({"code", "WXYZ-1234", "https://example.test/activate", ""});
      ctx.Wait();
      session_cancelled.Fire();
      return CodedError("cancelled");
    });
  }

  TempDir dir, bin;
  std::string sock = dir / "agent.sock";
  RecordingHandler handler;
  FakeDaemon daemon{handler, sock};
  base::Signal session_cancelled;
};

}  // namespace quillmere
