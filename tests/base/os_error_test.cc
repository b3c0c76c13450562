/*
 * Checks that SysError formats "call path: reason" and drops the path when it is empty, while
 * keeping the errno visible to IsNotExist. MakeDirs must create each missing level with exactly
 * the given mode and succeed again on an existing tree. On failure it names the path that failed,
 * and it calls an injected mkdir function in place of its own.
 */
#include "base/os_error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ok.h"

namespace quillmere::base {
namespace {

TEST(SysError, NamesTheCallAndPathAndKeepsAMissingFileTestable) {
  Error missing = SysError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(IsNotExist(missing));
  Error denied = SysError("read", "", EACCES);
  EXPECT_EQ(denied.Message(), "read: Permission denied");
  EXPECT_FALSE(IsNotExist(denied));
}

TEST(MakeDirs, CreatesEachMissingParentOnlyWithTheGivenMode) {
  std::string root = ::testing::TempDir() + "makedirs-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root};
  const std::string deep = root + "/a/b/c";
  ASSERT_OK(MakeDirs(deep, 0700));
  for (const std::string& d : {root + "/a", root + "/a/b", deep}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // Masking with 07777 drops the file-type bits, so only the permission and special bits are
    // compared.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // Repeating the call on a tree that already exists is not an error.
  EXPECT_OK(MakeDirs(deep, 0700));

  std::ofstream(root + "/file") << "x";
  Error err = MakeDirs(root + "/file", 0700);
  EXPECT_EQ(err.Message(), "mkdir " + root + "/file: Not a directory");

  // The store passes its own mkdir so that its crash tests see the call.
  int calls = 0;
  // The injected mkdir fails on its first call, so root/e/f is never tried: calls stays 1 and the
  // error names root/e.
  Error refused = MakeDirs(root + "/e/f", 0700, [&](const std::string& d, mode_t) {
    ++calls;
    return SysError("mkdir", d, EROFS);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(refused.Message(), "mkdir " + root + "/e: Read-only file system");
}

}  // namespace
}  // namespace quillmere::base
