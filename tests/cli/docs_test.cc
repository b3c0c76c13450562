// The man page and the shell completion are written by hand; these tests
// hold them to the command table, so that a new command or option that
// either of them misses names itself here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace quillmere::cli {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What a command line offers: the command's options and --help.
std::set<std::string> OptionWords(const Command& c) {
  std::set<std::string> out = {"--help"};
  for (const Option& o : c.options) out.emplace(o.long_name);
  return out;
}

// The man page's entry of each command in COMMANDS: the lines from its
// ".TP" up to the next one, keyed by the first word it names.
std::map<std::string, std::string> ManEntries(const std::string& man) {
  std::map<std::string, std::string> out;
  size_t begin = man.find("\n.SH COMMANDS\n");
  size_t end = man.find("\n.SH ", begin + 1);
  std::istringstream in(man.substr(begin, end - begin));
  std::string line, name;
  bool head = false;
  while (std::getline(in, line)) {
    if (line == ".TP") {
      head = true;
      continue;
    }
    if (head) {
      // ".BR status ...", ".BR \"diagnostics enable\" ...", ".BI \"wake \" MAC ..."
      static const std::regex kName(R"(^\.B[IR]? "?([a-z\\-]+))");
      if (std::smatch m; std::regex_search(line, m, kName)) name = m[1];
      head = false;
    }
    if (!name.empty()) out[name] += line + "\n";
  }
  return out;
}

TEST(CommandDocs, ManPageDescribesEveryCommandAndOption) {
  const std::string man = ReadFile(MAN_PAGE);
  ASSERT_FALSE(man.empty()) << MAN_PAGE;
  std::map<std::string, std::string> entries = ManEntries(man);
  std::set<std::string> named;
  for (const Command& c : Commands()) {
    named.emplace(c.name);
    EXPECT_NE(man.find(".B quillmere-agent " + std::string(c.name) + "\n"), std::string::npos)
        << "SYNOPSIS lacks " << c.name;
    auto entry = entries.find(std::string(c.name));
    if (entry == entries.end()) {
      ADD_FAILURE() << "COMMANDS lacks " << c.name;
      continue;
    }
    for (const Option& o : c.options) {
      std::string escaped = "\\-\\-" + std::string(o.long_name.substr(2));
      EXPECT_NE(entry->second.find(escaped), std::string::npos)
          << c.name << "'s entry lacks " << o.long_name;
    }
  }
  for (const auto& [name, text] : entries) {
    if (name != "\\-h" && name != "\\-\\-version") {
      EXPECT_TRUE(named.contains(name)) << "COMMANDS names " << name << ", not a command";
    }
  }
}

TEST(CommandDocs, CompletionOffersEveryCommandAndItsOptions) {
  const std::string script = ReadFile(COMPLETION);
  ASSERT_FALSE(script.empty()) << COMPLETION;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(script, first,
                                std::regex(R"(COMP_CWORD == 1\)\).*\n.*compgen -W '([^']*)')")));
  std::vector<std::string> expected;
  for (const Command& c : Commands()) expected.emplace_back(c.name);
  expected.insert(expected.end(), {"--help", "--version"});
  EXPECT_EQ(Words(first[1]), expected);

  std::map<std::string, std::set<std::string>> arms;
  static const std::regex kArm(R"(\n\t([a-z]+)\) opts='([^']*)' ;;)");
  for (std::sregex_iterator i(script.begin(), script.end(), kArm), end; i != end; ++i) {
    auto words = Words((*i)[2]);
    arms[(*i)[1]] = {words.begin(), words.end()};
  }
  std::map<std::string, std::set<std::string>> want;
  for (const Command& c : Commands()) want[std::string(c.name)] = OptionWords(c);
  EXPECT_EQ(arms, want);
}

}  // namespace
}  // namespace quillmere::cli
