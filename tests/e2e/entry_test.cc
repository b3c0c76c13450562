// The executable's role choice, as a whole process.
#include <gtest/gtest.h>

#include "cli/usage.h"
#include "support/process.h"

namespace quillmere {
namespace {

using testing::EnvWith;
using testing::RunProcess;

// Runs the built agent with the given arguments and returns its exit status, stdout and stderr.
// The language defaults below are added with emplace, which keeps any value the caller already
// gave. That is how the Spanish test's LANG wins over the default en_US.UTF-8.
testing::ProcessResult ProcessResultFor(std::vector<std::string> args,
                                        std::map<std::string, std::string> env) {
  std::vector<std::string> argv = {testing::BuildDir() + "/quillmere-agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions opts;
  env.emplace("LANGUAGE", "");
  env.emplace("LC_ALL", "");
  env.emplace("LC_MESSAGES", "");
  env.emplace("LANG", "en_US.UTF-8");
  opts.env = EnvWith(env);
  return RunProcess(argv, opts);
}

TEST(Entry, RoleChoice) {
  // The expected texts come from the same functions the executable uses, and in English, because
  // ProcessResultFor sets LANG to en_US unless told otherwise.
  const std::string usage = cli::UsageText("en");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, {}, 0, "0.1.1\n", ""},
      {{"--help"}, {}, 0, usage, ""},
      {{"-h"}, {}, 0, usage, ""},
      {{"-h", "extra"}, {}, 0, usage, ""},
      {{}, {{"INVOCATION_ID", ""}}, 1, usage, ""},
      // With arguments the process is the command-line tool whatever the environment says.
      {{"-help"}, {{"INVOCATION_ID", "abc"}}, 1, "", "Unknown command: -help\n\n" + usage},
      {{"--Version"}, {}, 1, "", "Unknown command: --Version\n\n" + usage},
      {{"link", "--help"}, {}, 0, cli::CommandUsageText("en", "link"), ""},
  };
  for (const auto& c : cases) {
    auto r = ProcessResultFor(c.args, c.env);
    // Labels each failure with the case's first argument, or "(none)" for the case without
    // arguments, because several cases share the same expected texts.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(Entry, UsageFollowsTheEnvironmentLanguage) {
  // The first check alone would pass if UsageText ignored its language and the process printed
  // English. The fixed Spanish fragments below catch that.
  auto r = ProcessResultFor({"--help"}, {{"LANG", "es_ES.UTF-8"}});
  EXPECT_EQ(r.out, cli::UsageText("es"));
  EXPECT_EQ(r.out.substr(0, 4), "Uso:");
  EXPECT_NE(r.out.find("  status                 Muestra el estado actual"), std::string::npos);
  EXPECT_NE(r.out.find("\n\n  --help     Muestra este mensaje.\n"), std::string::npos);
}

// The daemon is the same executable; the QR encoder that only `--qr` needs
// must not be mapped into it for its whole life.
TEST(Entry, TheQrEncoderIsOpenedOnlyWhenAsked) {
  // `readelf --dynamic` lists the executable's NEEDED shared libraries. Requiring at least one
  // NEEDED entry keeps an empty or unexpected output from passing the qrencode check by default.
  auto r = RunProcess({"/usr/bin/readelf", "--dynamic", testing::BuildDir() + "/quillmere-agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(r.out.find("qrencode"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillmere
