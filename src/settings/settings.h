// The administrator's optional settings file. Read afresh whenever needed;
// a missing file means the defaults. Nothing in this program writes it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace quillmere::settings {

inline constexpr char kDefaultPath[] = "/var/lib/quillmere/settings.json";

// Largest settings file read; anything bigger is refused like a broken file.
inline constexpr size_t kMaxFileBytes = 1048576;

struct Settings {
  std::string SchemaVersion;                 // "schema_version", default "1"
  bool ShutdownConfirmationEnabled = false;  // "shutdown_confirmation_enabled"
  int ShutdownConfirmationSeconds = 0;       // "shutdown_confirmation_seconds", 5..300, default 15
  std::string UpdateChannel;                 // "update_channel", default "stable"
  std::string Language;                      // "language": "pt-BR", "en", "es" or empty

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
