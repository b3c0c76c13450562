#include "settings/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/unique_fd.h"

namespace quillmere::settings {
namespace {

void TurnConfirmationOff(Settings& s) { s.ShutdownConfirmationEnabled = false; }

SettingsHooks& MutableHooks() {
  static SettingsHooks hooks{.platformAdjust = TurnConfirmationOff};
  return hooks;
}

std::string ErrnoText(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

// The whole file, or the errno of the step that failed (ENOENT for a
// missing one). Read like the store reads its own files: never through a
// symbolic link, never waiting on a FIFO or a device, and never more than
// kMaxFileBytes, so that whatever lies at the path cannot stall a status
// request or a shutdown, nor fill the daemon's memory.
base::Result<std::string> ReadAll(const std::string& path, int* err) {
  base::UniqueFd file(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    *err = errno;
    return base::Error::New("open " + path + ": " + ErrnoText(errno));
  }
  const int fd = file.get();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = errno;
    return base::Error::New("stat " + path + ": " + ErrnoText(*err));
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return base::Error::New(path + ": nao e um arquivo regular");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return base::Error::New("read " + path + ": " + ErrnoText(*err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      *err = EFBIG;
      return base::Error::New(fmt::format("{}: excede limite de {} bytes", path, kMaxFileBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

const SettingsHooks& Hooks() { return MutableHooks(); }

ScopedSettingsHooks::ScopedSettingsHooks(SettingsHooks hooks) : saved_(MutableHooks()) {
  if (hooks.platformAdjust) MutableHooks().platformAdjust = std::move(hooks.platformAdjust);
}

ScopedSettingsHooks::~ScopedSettingsHooks() { MutableHooks() = std::move(saved_); }

void Settings::Normalize() {
  if (SchemaVersion.empty()) SchemaVersion = "1";
  if (ShutdownConfirmationSeconds == 0) ShutdownConfirmationSeconds = 15;
  if (ShutdownConfirmationSeconds < 5) ShutdownConfirmationSeconds = 5;
  if (ShutdownConfirmationSeconds > 300) ShutdownConfirmationSeconds = 300;
  if (UpdateChannel.empty()) UpdateChannel = "stable";
  if (Language != "pt-BR" && Language != "en" && Language != "es") Language.clear();
  if (const auto& adjust = Hooks().platformAdjust) adjust(*this);
}

Settings Defaults() {
  Settings s;
  s.Normalize();
  return s;
}

base::Result<Settings> Load(const std::string& path) {
  int err = 0;
  auto content = ReadAll(path, &err);
  if (!content.ok()) {
    if (err == ENOENT) return Defaults();
    return base::Errorf("settings: read file: {}", content.error());
  }
  std::string_view bytes = *content;
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (bytes.starts_with(kBOM)) bytes.remove_prefix(kBOM.size());

  Settings s;
  // The JSON parser would skip a second mark on its own; only one is allowed.
  auto doc = bytes.starts_with(kBOM) ? base::Result<base::Json>(base::Error::New(
                                           "invalid character 'ï' looking for beginning of value"))
                                     : base::ParseJson(bytes);
  base::Error decodeErr = doc.ok() ? base::Error{} : doc.error();
  if (decodeErr.ok()) {
    // Seconds of any size are clamped by Normalize rather than costing the
    // administrator the whole file, and with it the language.
    decodeErr = base::JsonObjectReader(*doc, "settings.Settings", /*strict=*/false)
                    .String("schema_version", s.SchemaVersion)
                    .Bool("shutdown_confirmation_enabled", s.ShutdownConfirmationEnabled)
                    .SaturatedInt("shutdown_confirmation_seconds", s.ShutdownConfirmationSeconds)
                    .String("update_channel", s.UpdateChannel)
                    .String("language", s.Language)
                    .Finish();
  }
  if (decodeErr) return base::Errorf("settings: parse JSON: {}", decodeErr);
  s.Normalize();
  return s;
}

}  // namespace quillmere::settings
