// settings.json as the administrator may have written it, read through the
// real loader from a temporary file (a regular one: the loader follows no
// link, /proc/self/fd's included).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "check.h"
#include "settings/settings.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static char path[] = "/tmp/settings_fuzz.XXXXXX";
  static const int fd = [] {
    int f = mkstemp(path);
    std::atexit([] { unlink(path); });
    return f;
  }();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  // Keep the confirmation flag as read, so that Normalize's own work shows.
  settings::ScopedSettingsHooks keep({.platformAdjust = [](settings::Settings&) {}});
  auto s = settings::Load(path);
  if (!s.ok()) {
    FUZZ_CHECK(s.error().Message().starts_with("settings: parse JSON: "));
    return 0;
  }
  FUZZ_CHECK(!s->SchemaVersion.empty());
  FUZZ_CHECK(s->ShutdownConfirmationSeconds >= 5 && s->ShutdownConfirmationSeconds <= 300);
  FUZZ_CHECK(!s->UpdateChannel.empty());
  FUZZ_CHECK(s->Language.empty() || s->Language == "pt-BR" || s->Language == "en" ||
             s->Language == "es");
  FUZZ_CHECK(s->WakeConfirmationSeconds >= 10 && s->WakeConfirmationSeconds <= 600);
  FUZZ_CHECK(s->WakeTargets.size() <= settings::kMaxWakeTargets);
  FUZZ_CHECK(s->WakeExcludeInterfaces.size() <= settings::kMaxExcludePatterns);
  for (const auto& [mac, t] : s->WakeTargets) {
    FUZZ_CHECK(mac.size() == 17 && s->TargetFor(mac) == &t);
    FUZZ_CHECK(t.SecureOn.empty() || t.SecureOn.size() == 6);
    FUZZ_CHECK(t.Port == 7 || t.Port == 9);
    FUZZ_CHECK(t.ProbePort >= 0 && t.ProbePort <= 65535);
  }
  for (const std::string& p : s->Problems) FUZZ_CHECK(p.starts_with("settings: "));
  return 0;
}
