/*
 * Tests Load and Normalize for the settings file: defaults for a missing or empty file, which
 * values are kept, clamped or dropped, wake targets keyed by MAC and the file rules for their
 * passwords, the language list, and parse and read errors. The SettingsFile fixture gives each
 * test its own temporary directory and one path that Write overwrites. Load gives either Settings
 * or an error whose message starts with "settings: parse JSON: " or "settings: read file: ". A bad
 * top-level value fails the whole load, while a bad wake member is only dropped and reported as
 * one line in Problems, with the rest of the file applied.
 */
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Binary mode and truncation make the file hold exactly the given bytes, a leading UTF-8 byte
    // order mark included, replacing whatever an earlier case wrote.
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

// No file is written yet, so a missing file loads without error. The loop then shows that null,
// unknown members, surrounding whitespace, one leading byte order mark and a null member all give
// the defaults.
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
  // ShutdownConfirmationEnabled is read as true but comes back false, because Normalize ends with
  // the default platform adjustment that turns it off.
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
  // Seconds are clamped to 5..300, except that 0 takes the default 15. Numbers past the 32-bit,
  // 64-bit and even unsigned 64-bit range, such as 18446744073709551615, still clamp to 300 rather
  // than failing the parse.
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

TEST_F(SettingsFile, WakeMembersAreRead) {
  // Target keys come in dash, colon and dotted forms, and secureon as hex with or without colons.
  // As written here the file is readable by others, so the first load drops the password with one
  // Problems line; after chmod 0600 the same file keeps it.
  auto s =
      Load(Write(R"({"wake_confirmation_seconds":30,"wake_confirmation_events":true,)"
                 R"("wake_exclude_interfaces":["docker*","br-*"],"wake_targets":{)"
                 R"("aa-bb-cc-dd-ee-01":{"secureon":"01:02:03:04:05:0A","address":"192.168.5.9",)"
                 R"("port":7,"probe_port":3389},"AABB.CCDD.EE02":{},)"
                 R"("aa:bb:cc:dd:ee:03":{"secureon":"0102030405FF"}}})"));
  ASSERT_OK(s);
  EXPECT_EQ(
      s->Problems,
      std::vector<std::string>{"settings: secureon ignorado: o arquivo deve pertencer a root e nao "
                               "ser legivel por outros"})
      << "a file others may read keeps no password";
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  s = Load(path_);
  ASSERT_OK(s);
  EXPECT_EQ(s->WakeConfirmationSeconds, 30);
  EXPECT_TRUE(s->WakeConfirmationEvents);
  EXPECT_THAT(s->Problems, ::testing::IsEmpty());
  // TargetFor trims spaces and ignores case and separator form: " AA:BB:CC:DD:EE:01 " finds the
  // key written as "aa-bb-cc-dd-ee-01".
  const WakeTarget* t = s->TargetFor(" AA:BB:CC:DD:EE:01 ");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->SecureOn, std::string_view("\x01\x02\x03\x04\x05\x0a", 6));
  EXPECT_EQ(t->Address, (std::array<uint8_t, 4>{192, 168, 5, 9}));
  EXPECT_EQ(t->Port, 7);
  EXPECT_EQ(t->ProbePort, 3389);
  t = s->TargetFor("aa-bb-cc-dd-ee-02");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->SecureOn.empty());
  EXPECT_FALSE(t->Address);
  // A target given as an empty object gets port 9, probe port 0 and no address.
  EXPECT_EQ(t->Port, 9);
  EXPECT_EQ(t->ProbePort, 0);
  EXPECT_EQ(s->TargetFor("aabb.ccdd.ee03")->SecureOn,
            std::string_view("\x01\x02\x03\x04\x05\xff", 6));
  EXPECT_EQ(s->TargetFor("aa:bb:cc:dd:ee:04"), nullptr);
  // Exclusion patterns use * as a wildcard, so "br-*" matches "br-1a2b3c" but neither pattern
  // matches "eth0".
  EXPECT_TRUE(s->Excluded("docker0"));
  EXPECT_TRUE(s->Excluded("br-1a2b3c"));
  EXPECT_FALSE(s->Excluded("eth0"));

  // Wake seconds are clamped to 10..600, and both 0 and null give the default 120.
  std::pair<const char*, int> seconds[] = {{"0", 120},    {"9", 10},
                                           {"-3", 10},    {"601", 600},
                                           {"null", 120}, {"18446744073709551615", 600}};
  for (const auto& [value, want] : seconds) {
    s = Load(Write(std::string(R"({"wake_confirmation_seconds":)") + value + "}"));
    ASSERT_OK(s) << value;
    EXPECT_EQ(s->WakeConfirmationSeconds, want) << value;
  }
}

// A wrong wake member is dropped with one line, and everything else in the
// file still applies; no line quotes a password.
TEST_F(SettingsFile, BadWakeMembersAreRefusedOneByOne) {
  const std::string good = R"("language":"es","wake_targets":{"0A:00:00:00:00:01":{"port":7}})";
  struct Case {
    std::string member, line;
  } cases[] = {
      {R"("wake_confirmation_seconds":"30")",
       "settings: wake_confirmation_seconds ignorado: esperado um numero inteiro"},
      {R"("wake_confirmation_events":1)",
       "settings: wake_confirmation_events ignorado: esperado true ou false"},
      {R"("wake_exclude_interfaces":"docker*")",
       "settings: wake_exclude_interfaces ignorado: esperada uma lista de ate 32 padroes de nome "
       "de interface"},
      {R"("wake_exclude_interfaces":["docker*",""])",
       "settings: wake_exclude_interfaces ignorado: esperada uma lista de ate 32 padroes de nome "
       "de interface"},
      {R"("wake_targets":{"nope":{}})", R"(settings: wake_targets "nope" ignorado: MAC invalido)"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":1})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: esperado um objeto)"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"secureon":"s3cr3t-passw0rd"}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: secureon deve ser 6 bytes em )"
       R"(hexadecimal (como um MAC))"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"secureon":"0102030405"}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: secureon deve ser 6 bytes em )"
       R"(hexadecimal (como um MAC))"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"address":"300.1.1.1"}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: address deve ser um endereco IPv4 )"
       R"(unicast ou de broadcast dirigido)"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"address":"127.0.0.1"}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: address deve ser um endereco IPv4 )"
       R"(unicast ou de broadcast dirigido)"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"port":8}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: port deve ser 7 ou 9)"},
      {R"("wake_targets":{"aa:bb:cc:dd:ee:ff":{"probe_port":0}})",
       R"(settings: wake_targets "aa:bb:cc:dd:ee:ff" ignorado: probe_port deve estar entre 1 e )"
       R"(65535)"},
      // The first in the keys' byte order stays.
      {R"("wake_targets":{"0a:00:00:00:00:01":{}})",
       R"(settings: wake_targets "0a:00:00:00:00:01" ignorado: MAC repetido)"},
  };
  for (const Case& c : cases) {
    // The member after the good ones, and the targets merged into one object.
    std::string content = "{" + good + "," + c.member + "}";
    // A bad target is put into the same wake_targets object as the good one: the text after the
    // member's first "{" is appended, e.g. "\"nope\":{}}" plus the closing "}" gives
    // {...,"wake_targets":{"0A:00:00:00:00:01":{"port":7},"nope":{}}}. For the repeated MAC case,
    // "0A" sorts before "0a" in byte order, so the good uppercase key stays and the lowercase one
    // is refused.
    if (c.member.starts_with(R"("wake_targets")")) {
      content = R"({"language":"es","wake_targets":{"0A:00:00:00:00:01":{"port":7},)" +
                c.member.substr(c.member.find('{') + 1) + "}";
    }
    auto s = Load(Write(content));
    ASSERT_OK(s) << content;
    // Exactly one line per bad member; the good target and the language must survive each time.
    EXPECT_THAT(s->Problems, ::testing::ElementsAre(c.line)) << content;
    EXPECT_EQ(s->Language, "es") << content;
    ASSERT_NE(s->TargetFor("0A:00:00:00:00:01"), nullptr) << content;
    EXPECT_EQ(s->TargetFor("0A:00:00:00:00:01")->Port, 7) << content;
  }
}

// A password is kept only from a file of root's that others cannot read;
// otherwise it is dropped with one line, and the rest of its target stays.
TEST_F(SettingsFile, PasswordsOnlyFromAFileOthersCannotRead) {
  // chown to another owner needs root, so without it the owner cases cannot be set up.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string content =
      R"({"wake_targets":{"02:00:00:00:00:01":{"secureon":"a1b2c3d4e5f6","address":"10.1.2.3"}}})";
  struct Case {
    mode_t mode;
    uid_t owner;
    bool kept;
  } cases[] = {
      {0600, 0, true}, {0640, 0, true}, {0644, 0, false}, {0604, 0, false}, {0600, 65534, false}};
  for (const Case& c : cases) {
    Write(content);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path_.c_str(), c.owner, 0), 0);
    auto s = Load(path_);
    ASSERT_OK(s);
    const WakeTarget* t = s->TargetFor("02:00:00:00:00:01");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(!t->SecureOn.empty(), c.kept) << std::oct << c.mode << " " << c.owner;
    EXPECT_TRUE(t->Address) << std::oct << c.mode;
    // Address is kept in every case, and a dropped password adds exactly one line.
    EXPECT_EQ(
        s->Problems,
        c.kept ? std::vector<std::string>{}
               : std::vector<std::string>{"settings: secureon ignorado: o arquivo deve pertencer a "
                                          "root e nao ser legivel por outros"})
        << std::oct << c.mode << " " << c.owner;
  }
}

// Only an exact, case-sensitive "pt-BR", "en" or "es" is kept; anything else becomes the empty
// default rather than an error.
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

// A wrong type for a top-level member fails the whole file. Numbers with a fraction or exponent
// are refused even when whole, like 1e3; trailing values such as "{} {}" fail; and only one
// leading byte order mark is skipped.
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

// A directory opens but cannot be read as a file, giving a read error with exactly one cause.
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
  // good.json holds valid content, so the symlink case fails only because links are not followed.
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
    // Each make creates path_ anew, and mkfifo and symlink fail if anything is already there.
    std::filesystem::remove(path_);
    c.make();
    auto started = std::chrono::steady_clock::now();
    auto s = Load(path_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error().Message(), StartsWith("settings: read file: ")) << c.name;
    // The two-second bound catches a load that blocks opening the FIFO or keeps reading /dev/zero.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
  }
  std::filesystem::remove(path_);
  auto s = Load(Write("{}" + std::string(kMaxFileBytes - 2, ' ')));
  ASSERT_OK(s) << "exactly at the limit: " << s.error().Message();
}

// The hook copies the Settings it is given, so seen shows the state at the moment of the
// adjustment: seconds 2 already clamped to 5 and schema and channel filled in.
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
  // Still true because the replacing hook does not touch it; only the default adjustment turns
  // confirmation off.
  EXPECT_TRUE(s.ShutdownConfirmationEnabled);
}

TEST(Normalize, DefaultAdjustmentTurnsConfirmationOff) {
  Settings s;
  s.ShutdownConfirmationEnabled = true;
  s.Normalize();
  EXPECT_FALSE(s.ShutdownConfirmationEnabled);
  // Defaults() must give the same values Load gives for a missing file.
  ExpectDefaults(Defaults());
}

}  // namespace
}  // namespace quillmere::settings
