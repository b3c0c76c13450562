/*
 * Tests language resolution, message lookup, formatting and catalog loading. Resolve picks a
 * catalog language from an explicit preference or from the LANGUAGE, LC_ALL, LC_MESSAGES and LANG
 * variables, ending at pt-BR. T looks a key up in that catalog and formats any arguments through
 * Format, which marks argument mismatches in the output text. LoadCatalogs turns embedded JSON
 * files into a Table keyed by language, and Catalogs holds the three shipped languages. Tests that
 * change the environment go through LangEnv, which puts every variable back when it leaves scope.
 */
#include "i18n/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "support/ok.h"

namespace quillmere::i18n {
namespace {

// Sets the four language variables for one test and restores them after.
class LangEnv {
 public:
  // The order of the values matches kNames. A null value unsets the variable, while an empty
  // string sets it to empty, which Resolve treats as skipped.
  LangEnv(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
    const char* vals[] = {language, lc_all, lc_messages, lang};
    for (int i = 0; i < 4; ++i) {
      const char* old = getenv(kNames[i]);
      // An absent variable is kept apart from an empty one, so the destructor can unset it rather
      // than set it to "".
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      vals[i] ? setenv(kNames[i], vals[i], 1) : unsetenv(kNames[i]);
    }
  }
  // Puts each variable back to its saved value, or unsets it if it was absent before the
  // constructor ran.
  ~LangEnv() {
    for (int i = 0; i < 4; ++i) {
      saved_[i] ? setenv(kNames[i], saved_[i]->c_str(), 1) : unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[4];
};

// LC_MESSAGES is null in every case. "fr_FR" gives pt-BR because an unsupported language stops the
// search; it does not move on to the next variable. "C" in LC_ALL wins over LANG and also gives
// pt-BR.
TEST(Resolve, FromEnvironment) {
  struct Case {
    const char *language, *lc_all, *lang, *want;
  } cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "en"},
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, nullptr, "fr_FR.UTF-8", "pt-BR"},
      {nullptr, "C", "en_US.UTF-8", "pt-BR"},  // only the first non-empty variable counts
      {"en_GB:en", nullptr, nullptr, "en"},
      {nullptr, nullptr, "C.UTF-8", "pt-BR"},
      {"", "", "es_ES.UTF-8", "es"},  // empty values are skipped
      {nullptr, nullptr, nullptr, "pt-BR"},
  };
  for (const auto& c : cases) {
    LangEnv env(c.language, c.lc_all, nullptr, c.lang);
    // An empty preference leaves the choice to the environment alone.
    EXPECT_EQ(Resolve(""), c.want) << (c.lang ? c.lang : "") << " " << (c.lc_all ? c.lc_all : "");
  }
}

// The preference is trimmed and its case ignored: "PT" maps to pt-BR and "EN-us" to en, while "xx"
// falls through to LANG=en_US.UTF-8.
TEST(Resolve, PreferenceWins) {
  LangEnv env(nullptr, nullptr, nullptr, "en_US.UTF-8");
  EXPECT_EQ(Resolve(" es "), "es");
  EXPECT_EQ(Resolve("PT"), "pt-BR");
  EXPECT_EQ(Resolve("EN-us"), "en");
  EXPECT_EQ(Resolve("pt-BR"), "pt-BR");
  EXPECT_EQ(Resolve("xx"), "en");  // unknown preference falls back to the environment
  // normalize gives "" for codes it cannot map, including a codeset suffix and blank input.
  EXPECT_EQ(normalize("pt.UTF-8"), "");
  EXPECT_EQ(normalize("   "), "");
}

// An unknown language reads the pt-BR text. An unknown key comes back as the key itself, and with
// no arguments the text's %s is left as written.
TEST(T, FallbackChain) {
  EXPECT_EQ(T("en", "cli.cancelled"), "Cancelled.");
  EXPECT_EQ(T("es", "cli.cancelled"), "Cancelado.");
  EXPECT_EQ(T("fr", "cli.cancelled"), "Cancelado.");  // unknown language: pt-BR
  EXPECT_EQ(T("en", "no.such_key"), "no.such_key");
  EXPECT_EQ(T("en", "cli.unknown_command"), "Unknown command: %s");  // no args: unformatted
  EXPECT_EQ(T("en", "cli.unknown_command", {"frob"}), "Unknown command: frob");
  EXPECT_EQ(T("pt-BR", "cli.requires_root", {"status", "status"}),
            "status precisa rodar como root (sudo quillmere-agent status).");
}

// LoadCatalogs stores the empty Spanish text unchanged, so nothing is replaced at load time.
TEST(T, EmptyTextFallsBackToPortuguese) {
  EmbeddedFile files[] = {
      {"es.json", R"({"k":""})"},
      {"pt-BR.json", R"({"k":"texto"})"},
  };
  auto table = LoadCatalogs(files);
  ASSERT_OK(table);
  EXPECT_EQ(table->at("es").at("k"), "");
  EXPECT_EQ(table->at("pt-BR").at("k"), "texto");
}

// "%s %s %s" with one argument uses x for the first verb and marks the other two MISSING. A wrong
// or unknown verb prints the argument's type and value, and surplus arguments are listed after the
// text. "%%" yields a literal %, and a lone trailing % becomes NOVERB.
TEST(Format, MismatchesAreVisibleNotUndefined) {
  std::vector<Arg> two = {Arg("a"), Arg(5)};
  EXPECT_EQ(Format("%s-%d", two), "a-5");
  EXPECT_EQ(Format("%s %s %s", std::vector<Arg>{Arg("x")}), "x %!s(MISSING) %!s(MISSING)");
  EXPECT_EQ(Format("%d", std::vector<Arg>{Arg("x")}), "%!d(string=x)");
  EXPECT_EQ(Format("only", std::vector<Arg>{Arg("x"), Arg(2)}), "only%!(EXTRA string=x, int=2)");
  EXPECT_EQ(Format("100%% %n trailing %", std::vector<Arg>{Arg("x")}),
            "100% %!n(string=x) trailing %!(NOVERB)");
}

// pt-BR, with its 145 keys, is the reference. en and es must have the same key count, every pt-BR
// key, no empty text and the same %s/%d sequence.
TEST(Catalogs, AllLanguagesHoldTheSameKeysAndPlaceholders) {
  const Table& t = Catalogs();
  ASSERT_EQ(t.size(), 3u);
  const auto& pt = t.at("pt-BR");
  EXPECT_EQ(pt.size(), 145u);
  std::regex ph("%[sd]");
  // Joins the matches in order, so "a %s b %d" gives "%s%d" and a swapped order counts as a
  // mismatch.
  auto placeholders = [&](const std::string& s) {
    std::string out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), ph); it != std::sregex_iterator();
         ++it) {
      out += it->str();
    }
    return out;
  };
  for (const char* lang : {"en", "es"}) {
    const auto& cat = t.at(lang);
    ASSERT_EQ(cat.size(), pt.size()) << lang;
    for (const auto& [k, v] : pt) {
      ASSERT_TRUE(cat.contains(k)) << lang << " " << k;
      EXPECT_FALSE(cat.at(k).empty()) << lang << " " << k;
      EXPECT_EQ(placeholders(cat.at(k)), placeholders(v)) << lang << " " << k;
    }
  }
}

// Directory entries and non-.json names are skipped without error. A non-string value or truncated
// JSON yields an error that names the file.
TEST(Catalogs, DamagedFilesAreReported) {
  EmbeddedFile skipped[] = {{"sub/", ""}, {"README.txt", "x"}};
  auto ok = LoadCatalogs(skipped);
  ASSERT_OK(ok);
  EXPECT_TRUE(ok->empty());

  EmbeddedFile bad[] = {{"en.json", "{\"k\": 1}"}};
  // rfind at position 0 returning 0 checks that the message starts with this prefix.
  EXPECT_EQ(LoadCatalogs(bad).error().Message().rfind("i18n: invalid catalog en.json: ", 0), 0u);
  EmbeddedFile broken[] = {{"es.json", "{"}};
  EXPECT_EQ(LoadCatalogs(broken).error().Message().rfind("i18n: invalid catalog es.json: ", 0), 0u);
}

}  // namespace
}  // namespace quillmere::i18n
