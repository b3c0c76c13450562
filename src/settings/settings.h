// The administrator's optional settings file. Read afresh whenever needed;
// a missing file means the defaults. Nothing in this program writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace quillmere::settings {

inline constexpr char kDefaultPath[] = "/var/lib/quillmere/settings.json";

// Largest settings file read; anything bigger is refused like a broken file.
inline constexpr size_t kMaxFileBytes = 1048576;

// Bounds of the wake members; a member beyond them is refused.
inline constexpr size_t kMaxWakeTargets = 256;
inline constexpr size_t kMaxExcludePatterns = 32;
inline constexpr size_t kMaxPatternBytes = 64;

// One member of "wake_targets": what a wake of that MAC does differently.
struct WakeTarget {
  base::Secret SecureOn;                          // "secureon": 6 bytes, or empty
  std::optional<std::array<uint8_t, 4>> Address;  // "address": sent to besides the broadcasts
  int Port = 9;                                   // "port": 7 or 9
  int ProbePort = 0;                              // "probe_port": 0 for the common ports

  WakeTarget() = default;
  WakeTarget(WakeTarget&&) = default;
  WakeTarget& operator=(WakeTarget&&) = default;
  // Copies clone the password.
  WakeTarget(const WakeTarget& o);
  WakeTarget& operator=(const WakeTarget& o);
};

struct Settings {
  std::string SchemaVersion;                 // "schema_version", default "1"
  bool ShutdownConfirmationEnabled = false;  // "shutdown_confirmation_enabled"
  int ShutdownConfirmationSeconds = 0;       // "shutdown_confirmation_seconds", 5..300, default 15
  std::string UpdateChannel;                 // "update_channel", default "stable"
  std::string Language;                      // "language": "pt-BR", "en", "es" or empty
  int WakeConfirmationSeconds = 0;           // "wake_confirmation_seconds", 10..600, default 120
  bool WakeConfirmationEvents = false;       // "wake_confirmation_events"
  std::map<std::string, WakeTarget> WakeTargets;   // "wake_targets", by "AA:BB:CC:DD:EE:FF"
  std::vector<std::string> WakeExcludeInterfaces;  // "wake_exclude_interfaces": name patterns
  // One line per wake member refused (the rest of the file applies); they
  // never quote a password.
  std::vector<std::string> Problems;

  // The target for `mac` in any notation the MAC parser takes, or null.
  const WakeTarget* TargetFor(std::string_view mac) const;
  // Whether an interface of this name is one the packets never go out of.
  bool Excluded(std::string_view interfaceName) const;

  // Fills in defaults, clamps the seconds, drops an unsupported language,
  // then applies the platform adjustment.
  void Normalize();
};

// The settings of a missing file.
Settings Defaults();

// Reads and normalises the file at `path`. A missing file gives Defaults();
// an unreadable or malformed one an error ("settings: read file: ...",
// "settings: parse JSON: ..."), and so does anything at the path that is
// not a regular file of at most kMaxFileBytes (a symbolic link included).
// A wake member that is wrong is dropped and said in Problems. SecureOn
// passwords are kept only from a file of root's that others cannot read.
base::Result<Settings> Load(const std::string& path);

// The platform's last word in Normalize. This platform has no local dialog,
// so its adjustment turns shutdown confirmation off; that is the default.
struct SettingsHooks {
  std::function<void(Settings&)> platformAdjust;
};

const SettingsHooks& Hooks();

// Installs `hooks` for its lifetime (start-up or a test) and restores the
// previous set after. Members left empty keep the operation in force.
class ScopedSettingsHooks {
 public:
  explicit ScopedSettingsHooks(SettingsHooks hooks);
  ~ScopedSettingsHooks();
  ScopedSettingsHooks(const ScopedSettingsHooks&) = delete;
  ScopedSettingsHooks& operator=(const ScopedSettingsHooks&) = delete;

 private:
  SettingsHooks saved_;
};

}  // namespace quillmere::settings
