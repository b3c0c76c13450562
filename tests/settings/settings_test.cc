#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::settings {
namespace {

using ::testing::StartsWith;

class SettingsFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return path_;
  }
  testing::TempDir dir_;
  std::string path_ = dir_ / "settings.json";
};

void ExpectDefaults(const Settings& s) {
  EXPECT_EQ(s.SchemaVersion, "1");
  EXPECT_FALSE(s.ShutdownConfirmationEnabled);
  EXPECT_EQ(s.ShutdownConfirmationSeconds, 15);
  EXPECT_EQ(s.UpdateChannel, "stable");
  EXPECT_EQ(s.Language, "");
}

TEST_F(SettingsFile, MissingNullAndEmptyObjectGiveDefaults) {
  auto s = Load(path_);
  ASSERT_OK(s);
  ExpectDefaults(*s);
  for (const char* content : {"null", "{}", " \n{\"unknown\": [1, {\"x\": 2}]}\n",
                              "\xEF\xBB\xBFnull", "{\"language\": null}"}) {
    s = Load(Write(content));
    ASSERT_OK(s) << content << ": " << s.error().Message();
    ExpectDefaults(*s);
  }
}

TEST_F(SettingsFile, ValuesAreKeptOrBrought) {
  auto s =
      Load(Write("\xEF\xBB\xBF"
                 R"({"schema_version":"2","shutdown_confirmation_enabled":true,)"
                 R"("shutdown_confirmation_seconds":60,"update_channel":"beta",)"
                 R"("language":"es"})"));
  ASSERT_OK(s);
  EXPECT_EQ(s->SchemaVersion, "2");
  EXPECT_FALSE(s->ShutdownConfirmationEnabled) << "this platform has no confirmation dialog";
  EXPECT_EQ(s->ShutdownConfirmationSeconds, 60);
  EXPECT_EQ(s->UpdateChannel, "beta");
  EXPECT_EQ(s->Language, "es");
}

// Whole numbers of any size are clamped, and the rest of the file (its
// language above all) is kept.
TEST_F(SettingsFile, SecondsAreBounded) {
  std::pair<const char*, int> cases[] = {
      {"-3", 5},
      {"0", 15},
      {"4", 5},
      {"5", 5},
      {"300", 300},
      {"301", 300},
      {"-2147483648", 5},
      {"2147483648", 300},
      {"-2147483649", 5},
      {"99999999999", 300},
      {"9223372036854775807", 300},
      {"-9223372036854775808", 5},
      {"18446744073709551615", 300},
  };
  for (const auto& [value, want] : cases) {
    auto s = Load(Write(std::string(R"({"shutdown_confirmation_seconds":)") + value +
                        R"(,"language":"en"})"));
    ASSERT_OK(s) << value << ": " << s.error().Message();
    EXPECT_EQ(s->ShutdownConfirmationSeconds, want) << value;
    EXPECT_EQ(s->Language, "en") << value;
  }
}

TEST_F(SettingsFile, OnlyTheCatalogLanguagesAreKept) {
  std::pair<const char*, const char*> cases[] = {
      {"pt-BR", "pt-BR"}, {"en", "en"}, {"es", "es"}, {"pt-br", ""},
      {"EN", ""},         {"pt", ""},   {" es", ""},  {"fr", ""},
  };
  for (const auto& [value, want] : cases) {
    auto s = Load(Write(std::string(R"({"language":")") + value + "\"}"));
    ASSERT_OK(s) << value;
    EXPECT_EQ(s->Language, want) << value;
  }
}

TEST_F(SettingsFile, MalformedContentIsAParseError) {
  for (const char* content :
       {"", "{", "not json", "[]", "\"text\"", "{} {}", R"({"shutdown_confirmation_seconds":"15"})",
        R"({"shutdown_confirmation_seconds":1.5})", R"({"shutdown_confirmation_seconds":1e3})",
        R"({"shutdown_confirmation_enabled":"yes"})", R"({"language":5})",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}"}) {
    auto s = Load(Write(content));
    ASSERT_FALSE(s.ok()) << content;
    EXPECT_THAT(s.error().Message(), StartsWith("settings: parse JSON: ")) << content;
  }
}

TEST_F(SettingsFile, ADirectoryAtThePathIsAReadError) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  auto s = Load(path_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), StartsWith("settings: read file: "));
  EXPECT_EQ(s.error().Causes().size(), 1u);
}

// Whatever lies at the path is read like the store reads its files: a FIFO
// must not hang the caller, a device must not fill memory, a link is not
// followed and a file beyond the limit is refused unread. Each is a read
// error, which callers answer with the defaults.
TEST_F(SettingsFile, OnlyABoundedRegularFileIsRead) {
  std::string good = dir_ / "good.json";
  std::ofstream(good) << R"({"language":"es"})";
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
      {"link to a device", [&] { ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0); }},
      {"link to a good file", [&] { ASSERT_EQ(symlink(good.c_str(), path_.c_str()), 0); }},
      {"one byte over the limit", [&] { Write("{}" + std::string(kMaxFileBytes - 1, ' ')); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    c.make();
    auto started = std::chrono::steady_clock::now();
    auto s = Load(path_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error().Message(), StartsWith("settings: read file: ")) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
  }
  std::filesystem::remove(path_);
  auto s = Load(Write("{}" + std::string(kMaxFileBytes - 2, ' ')));
  ASSERT_OK(s) << "exactly at the limit: " << s.error().Message();
}

TEST(Normalize, PlatformAdjustmentComesLast) {
  Settings seen;
  ScopedSettingsHooks hooks({.platformAdjust = [&](Settings& s) { seen = s; }});
  Settings s;
  s.ShutdownConfirmationEnabled = true;
  s.ShutdownConfirmationSeconds = 2;
  s.Normalize();
  // The adjustment saw the other rules already applied, and this one keeps
  // confirmation on.
  EXPECT_EQ(seen.SchemaVersion, "1");
  EXPECT_EQ(seen.ShutdownConfirmationSeconds, 5);
  EXPECT_EQ(seen.UpdateChannel, "stable");
  EXPECT_TRUE(s.ShutdownConfirmationEnabled);
}

TEST(Normalize, DefaultAdjustmentTurnsConfirmationOff) {
  Settings s;
  s.ShutdownConfirmationEnabled = true;
  s.Normalize();
  EXPECT_FALSE(s.ShutdownConfirmationEnabled);
  ExpectDefaults(Defaults());
}

}  // namespace
}  // namespace quillmere::settings
