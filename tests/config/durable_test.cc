/*
 * Tests the store's persistence helpers: the size bound on reading a persistence file, file
 * hashing, random identifier and digest checks, strict JSON decoding, and atomic writes and
 * directory syncs through LinuxEnv. Exact error messages and the errors they wrap are checked too.
 */
#include "config/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "base/linux_env.h"
#include "base/os_error.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using testutil::Exists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

// Keeps the permission and special bits and drops the file type bits of st_mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Checks the boundary: a file of exactly kPersistenceFileLimit bytes is read whole, and one more
// byte is refused.
TEST(ReadPersistenceFile, AcceptsExactlyTheBoundAndRefusesOneByteMore) {
  testing::TempDir tmp;
  WriteFile(tmp / "state.json", std::string(kPersistenceFileLimit, 'x'));
  auto whole = readPersistenceFile(tmp / "state.json");
  ASSERT_OK(whole);
  EXPECT_EQ(whole->size(), kPersistenceFileLimit);

  WriteFile(tmp / "state.json", std::string(kPersistenceFileLimit + 1, 'x'));
  auto over = readPersistenceFile(tmp / "state.json");
  ASSERT_FALSE(over.ok());
  // The expected text is compared whole, so any change to the limit or to the wording must change
  // this string too.
  EXPECT_EQ(over.error().Message(), "config: state.json excede limite de 1048576 bytes");
}

TEST(ReadPersistenceFile, MissingFileTestsAsNotExist) {
  testing::TempDir tmp;
  auto r = readPersistenceFile(tmp / "absent");
  ASSERT_FALSE(r.ok());
  // Absence must stay detectable through IsNotExist, not only through the message.
  EXPECT_TRUE(base::IsNotExist(r.error()));
}

TEST(FileSHA256, MissingIsEmptyAndEmptyFileIsHashOfNothing) {
  testing::TempDir tmp;
  auto missing = fileSHA256(tmp / "absent");
  ASSERT_OK(missing);
  // A missing file yields an empty digest without error, while an empty file yields a full digest,
  // so callers can tell the two apart.
  EXPECT_EQ(*missing, "");
  WriteFile(tmp / "empty", "");
  auto empty = fileSHA256(tmp / "empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Identifiers, RandomIDAndHashRules) {
  base::LinuxEnv env;
  auto id = newRandomID(env);
  ASSERT_OK(id);
  EXPECT_TRUE(validRandomID(*id));
  EXPECT_NE(*id, *newRandomID(env));
  std::string good(32, 'a');
  // Valid identifiers are 32 lowercase hex characters. Lengths of 31 or 33 fail, as do an
  // upper-case letter and a letter past 'f'.
  EXPECT_TRUE(validRandomID(good));
  EXPECT_FALSE(validRandomID(std::string(31, 'a')));
  EXPECT_FALSE(validRandomID(std::string(33, 'a')));
  EXPECT_FALSE(validRandomID(std::string(31, 'a') + "A"));
  EXPECT_FALSE(validRandomID(std::string(31, 'a') + "g"));
  // The second argument decides whether the empty string is accepted; otherwise the digest must be
  // 64 lowercase hex characters.
  EXPECT_TRUE(validSHA256("", true));
  EXPECT_FALSE(validSHA256("", false));
  EXPECT_TRUE(validSHA256(std::string(64, 'f'), false));
  EXPECT_FALSE(validSHA256(std::string(64, 'F'), false));
  EXPECT_FALSE(validSHA256(std::string(63, 'f'), true));
}

TEST(Identifiers, RandomSourceFailureIsWrapped) {
  base::Error cause = base::Error::New("no entropy");
  testutil::EnvCalls fail;
  // The random source always fails with `cause`.
  fail.random = [&](std::span<uint8_t>) -> base::Result<size_t> { return cause; };
  testutil::HookedEnv env(fail);
  auto id = newRandomID(env);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "config: gerar identificador com crypto/rand: no entropy");
  // The cause stays reachable through base::Is, not only as text inside the message.
  EXPECT_TRUE(base::Is(id.error(), cause));
}

base::Error DecodeAnyObject(std::string_view bytes) {
  return decodeStrictJSON(bytes, [](const base::Json& v) -> base::Error {
    // Reads an object with one string field "a", so any other key is unknown to the reader.
    base::JsonObjectReader r(v, "record", true);
    std::string a;
    r.String("a", a);
    return r.Finish();
  });
}

TEST(DecodeStrictJSON, TrailingDataAndUnknownKeys) {
  EXPECT_OK(DecodeAnyObject("{\"a\":\"x\"}"));
  // Whitespace after the value is accepted.
  EXPECT_OK(DecodeAnyObject("{\"a\":\"x\"} \n\t "));
  base::Error unknown = DecodeAnyObject("{\"a\":\"x\",\"b\":1}");
  EXPECT_TRUE(unknown);
  base::Error extra = DecodeAnyObject("{\"a\":\"x\"}{\"a\":\"y\"}");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra.Message(), "conteudo JSON extra");
  // A stray closing brace after the value gets a different error from a second whole value.
  base::Error garbage = DecodeAnyObject("{\"a\":\"x\"} }");
  ASSERT_TRUE(garbage);
  EXPECT_NE(garbage.Message(), "conteudo JSON extra");
  EXPECT_TRUE(DecodeAnyObject("{\"a\":"));
  EXPECT_TRUE(DecodeAnyObject(""));
  // Nesting is bounded like everywhere else: the depth costs memory first.
  base::Error deep = DecodeAnyObject("{\"a\":" + std::string(100000, '['));
  ASSERT_TRUE(deep);
  // The decoder stops at its depth limit and reports it, instead of parsing a hundred thousand
  // open arrays.
  EXPECT_EQ(deep.Message(), "json: exceeded max depth of 64");
}

TEST(WriteFileAtomicMode, CreatesPrivateDirectoriesAndFiles) {
  testing::TempDir tmp;
  std::string dir = tmp / "a/b";
  base::LinuxEnv env;
  // Missing parent directories are created with mode 0700, and the file gets the mode passed in.
  ASSERT_OK(env.WriteFileAtomic(dir + "/f", "one", 0600));
  EXPECT_EQ(ReadFile(dir + "/f"), "one");
  EXPECT_EQ(ModeOf(dir + "/f"), 0600u);
  EXPECT_EQ(ModeOf(tmp / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // An existing directory keeps its mode; the file is replaced.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  // Writing again must keep the 0750 set above and leave only f, with no temporary file behind.
  ASSERT_OK(env.WriteFileAtomic(dir + "/f", "two", 0600));
  EXPECT_EQ(ReadFile(dir + "/f"), "two");
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicMode, FailedRenameLeavesTargetAndNoTemporary) {
  testing::TempDir tmp;
  // A non-empty directory cannot be replaced by a file.
  ASSERT_EQ(::mkdir((tmp / "target").c_str(), 0700), 0);
  WriteFile(tmp / "target/inner", "keep");
  base::LinuxEnv env;
  // The rename over the non-empty directory fails after the temporary file was written, so the
  // temporary file's cleanup is exercised.
  base::Error err = env.WriteFileAtomic(tmp / "target", "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("config: renomear temporario: ", 0), 0u) << err.Message();
  // Only the target is left: no temporary file survives, and the directory's contents are
  // untouched.
  EXPECT_EQ(ListDir(tmp.path().string()), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(tmp / "target/inner"), "keep");
}

TEST(FsyncDir, MissingDirectoryIsReported) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  // Syncing a directory that exists succeeds.
  EXPECT_OK(env.SyncDir(tmp.path().string()));
  base::Error err = env.SyncDir(tmp / "absent");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("config: abrir diretorio para fsync: ", 0), 0u);
  // The OS error under the message stays testable as not-exist.
  EXPECT_TRUE(base::IsNotExist(err));
}

}  // namespace
}  // namespace quillmere::config
