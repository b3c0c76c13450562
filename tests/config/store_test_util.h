// Helpers shared by the binding store tests: a reversible stand-in for
// host-key encryption, file access and a sample binding.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/journal.h"
#include "config/model.h"
#include "support/hooked_env.h"

namespace quillmere::config::testutil {

using ::quillmere::testing::EnvCalls;
using ::quillmere::testing::HookedEnv;

using ::quillmere::testing::FakeCryptoHooks;

inline std::string FakeEncrypt(std::string_view plain) {
  return *FakeCryptoHooks().encrypt(base::Context::Background(), base::Secret(plain));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A journal naming a kind, phase or superseded kind that this build does not
// know, as a file from elsewhere might.
inline void UnknownKind(linuxTransaction& t, std::string text) {
  t.Kind = JournalKind::kUnrecognized;
  t.unrecognized.kind = std::move(text);
}
inline void UnknownPhase(linuxTransaction& t, std::string text) {
  t.Phase = JournalPhase::kUnrecognized;
  t.unrecognized.phase = std::move(text);
}
inline void UnknownSupersedes(linuxTransaction& t, std::string text) {
  t.SupersedesKind = JournalKind::kUnrecognized;
  t.unrecognized.supersedesKind = std::move(text);
}

// For the spellings that only older files have.
inline void ReplaceOnce(std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// Whether `path` names a temporary file of an atomic write.
inline bool IsTempFile(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.starts_with(base::kTempPrefix) && name.ends_with(base::kTempSuffix);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Sorted names of the entries in `dir`.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch directory for the crash matrices, which build and sync
// thousands of directories: on tmpfs where there is one, or under
// $QUILLMERE_SCRATCH_DIR (the run on a real ext4 file system sets it).
class ScratchDir {
 public:
  ScratchDir() {
    const char* chosen = std::getenv("QUILLMERE_SCRATCH_DIR");
    std::string base = chosen != nullptr && *chosen != '\0' ? chosen
                       : Exists("/dev/shm")                 ? "/dev/shm"
                                                            : "/tmp";
    std::string tmpl = base + "/quillmere-store-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Config SampleConfig(std::string suffix = "a") {
  Config c;
  c.ApiBase = "https://api.example.test/v1";
  c.IotEndpoint = "broker-" + suffix + ".iot.example.test";
  c.ThingName = "thing-" + suffix;
  c.IotToken = base::Secret("iot-token-secret-" + suffix + "-0123456789abcdef");
  c.CommandSigningKey = base::Secret("signing-key-secret-" + suffix + "-0123456789abcdef");
  c.IotTokenExpiresAt = 1900000000;
  c.EndpointID = "endpoint-" + suffix;
  c.UninstallToken = base::Secret("uninstall-token-secret-" + suffix + "-0123456789abcdef");
  c.DiagnosticsUploadEnabled = true;
  c.DiagnosticsConsentSource = "app_settings";
  c.DiagnosticsConsentAt = "2026-01-02T03:04:05Z";
  return c;
}

}  // namespace quillmere::config::testutil
