// Store hooks that report each file step before doing it, and a way to run a
// store operation in a child that dies just before a given step, for the
// crash tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/durable.h"
#include "config/hooks.h"
#include "store_test_util.h"

namespace quillmere::config::testutil {

// Called before each hooked file step with its description; an error fails
// the step without performing it.
using StepFn = std::function<base::Error(const std::string& step)>;

// Renames, removes and directory syncs go through `before`; so do file
// writes when `writes` is true.
inline StoreHooks StepHooks(StepFn before, bool writes) {
  StoreHooks h = FakeCryptoHooks();
  StoreHooks plain = DefaultStoreHooks();
  h.rename = [=](const std::string& from, const std::string& to) {
    if (base::Error err = before("rename " + baseName(from) + " -> " + baseName(to))) return err;
    return plain.rename(from, to);
  };
  h.remove = [=](const std::string& path) {
    if (base::Error err = before("remove " + baseName(path))) return err;
    return plain.remove(path);
  };
  h.syncDir = [=](const std::string& dir) {
    if (base::Error err = before("sync")) return err;
    return plain.syncDir(dir);
  };
  if (writes) {
    h.writeFile = [=](const std::string& path, std::string_view data, mode_t mode) {
      if (base::Error err = before("write " + baseName(path))) return err;
      return plain.writeFile(path, data, mode);
    };
  }
  return h;
}

// Runs `body` in a child process that dies just before hooked step `n`
// (1-based). True when the child died there, false when `body` finished
// first.
inline bool CrashBeforeStep(int n, bool writes, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    ScopedStoreHooks hooks(StepHooks(
        [&](const std::string&) {
          if (++count == n) ::_exit(17);
          return base::Error();
        },
        writes));
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 17;
}

}  // namespace quillmere::config::testutil
