#include "settings/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/mac.h"
#include "base/scope_exit.h"
#include "base/text.h"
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

// What decides whether the file may hold a SecureOn password.
struct FileFacts {
  uid_t owner = 0;
  mode_t mode = 0;
};

// The whole file, or the errno of the step that failed (ENOENT for a
// missing one). Read like the store reads its own files: never through a
// symbolic link, never waiting on a FIFO or a device, and never more than
// kMaxFileBytes, so that whatever lies at the path cannot stall a status
// request or a shutdown, nor fill the daemon's memory.
// Wiping memory: the file may hold a SecureOn password.
base::Result<base::WipingString> ReadAll(const std::string& path, int* err, FileFacts* facts) {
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
  facts->owner = st.st_uid;
  facts->mode = st.st_mode;
  base::WipingString out;
  char buf[8192];
  base::ScopeExit wipe([&] { base::Wipe(buf, sizeof buf); });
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six bytes written as a MAC is (pairs separated by ":" or "-", groups of
// four separated by "."), or as twelve hex digits in a row. Decoded straight
// into the Secret: no other copy of the password is made.
std::optional<base::Secret> ParsePassword(std::string_view s) {
  s = base::TrimSpace(s);
  auto isSeparator = [&](size_t i) {
    if (s.size() == 17) return i % 3 == 2;
    if (s.size() == 14) return i % 5 == 4;
    return false;
  };
  if (s.size() != 12 && s.size() != 14 && s.size() != 17) return std::nullopt;
  const char sep = s.size() == 17 ? s[2] : '.';
  if (s.size() == 17 && sep != ':' && sep != '-') return std::nullopt;
  base::WipingString bytes;
  bytes.reserve(32);  // past the short-string buffer: the bytes stay on the wiped heap
  int high = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isSeparator(i)) {
      if (s[i] != sep) return std::nullopt;
      continue;
    }
    int v = HexValue(s[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return base::Secret(std::move(bytes));
}

std::string Refused(std::string_view member, std::string_view why) {
  return fmt::format("settings: {} ignorado: {}", member, why);
}

// "wake_targets" member by member: a member that is wrong is dropped with
// its line, the others stay. The password's text is never quoted.
void ReadWakeTargets(const base::Json& v, Settings& s) {
  if (!v.is_object() || v.size() > kMaxWakeTargets) {
    s.Problems.push_back(
        Refused("wake_targets", fmt::format("esperado um objeto de ate {} MACs", kMaxWakeTargets)));
    return;
  }
  for (const auto& [key, member] : v.items()) {
    std::string name = "wake_targets " + base::QuoteCapped(key, 64);
    auto mac = base::ParseMAC(key);
    if (!mac) {
      s.Problems.push_back(Refused(name, "MAC invalido"));
      continue;
    }
    std::string why;
    WakeTarget t;
    if (!member.is_object()) why = "esperado um objeto";
    if (const auto it = member.find("secureon"); why.empty() && it != member.end()) {
      auto password =
          it->is_string() ? ParsePassword(it->get_ref<const base::WipingString&>()) : std::nullopt;
      if (password) {
        t.SecureOn = std::move(*password);
      } else {
        why = "secureon deve ser 6 bytes em hexadecimal (como um MAC)";
      }
    }
    if (const auto it = member.find("address"); why.empty() && it != member.end()) {
      in_addr a{};
      std::string text =
          it->is_string() ? std::string(it->get_ref<const base::WipingString&>()) : std::string();
      if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
        t.Address.emplace();
        std::memcpy(t.Address->data(), &a, 4);
      }
      uint8_t first = t.Address ? (*t.Address)[0] : 0;
      if (first == 0 || first == 127 || first >= 224) {
        t.Address.reset();
        why = "address deve ser um endereco IPv4 unicast ou de broadcast dirigido";
      }
    }
    if (const auto it = member.find("port"); why.empty() && it != member.end()) {
      if (it->is_number_integer() && (*it == 7 || *it == 9)) {
        t.Port = it->get<int>();
      } else {
        why = "port deve ser 7 ou 9";
      }
    }
    if (const auto it = member.find("probe_port"); why.empty() && it != member.end()) {
      if (it->is_number_integer() && *it >= 1 && *it <= 65535) {
        t.ProbePort = it->get<int>();
      } else {
        why = "probe_port deve estar entre 1 e 65535";
      }
    }
    std::string normal = base::FormatMAC(*mac);
    if (why.empty() && s.WakeTargets.count(normal)) why = "MAC repetido";
    if (!why.empty()) {
      s.Problems.push_back(Refused(name, why));
      continue;
    }
    s.WakeTargets.emplace(std::move(normal), std::move(t));
  }
}

void ReadWakeMembers(const base::Json& doc, const FileFacts& facts, Settings& s) {
  if (!doc.is_object()) return;
  if (auto it = doc.find("wake_confirmation_seconds"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > 600) {
      s.WakeConfirmationSeconds = 600;
    } else if (it->is_number_integer()) {
      int64_t n = it->get<int64_t>();
      s.WakeConfirmationSeconds = n == 0 ? 0 : static_cast<int>(std::clamp<int64_t>(n, 10, 600));
    } else {
      s.Problems.push_back(Refused("wake_confirmation_seconds", "esperado um numero inteiro"));
    }
  }
  if (auto it = doc.find("wake_confirmation_events"); it != doc.end() && !it->is_null()) {
    if (it->is_boolean()) {
      s.WakeConfirmationEvents = it->get<bool>();
    } else {
      s.Problems.push_back(Refused("wake_confirmation_events", "esperado true ou false"));
    }
  }
  if (auto it = doc.find("wake_exclude_interfaces"); it != doc.end() && !it->is_null()) {
    bool ok = it->is_array() && it->size() <= kMaxExcludePatterns;
    std::vector<std::string> patterns;
    for (size_t i = 0; ok && i < it->size(); ++i) {
      const auto& p = (*it)[i];
      ok = p.is_string() && !p.get_ref<const base::WipingString&>().empty() &&
           p.get_ref<const base::WipingString&>().size() <= kMaxPatternBytes;
      if (ok) patterns.emplace_back(p.get_ref<const base::WipingString&>());
    }
    if (ok) {
      s.WakeExcludeInterfaces = std::move(patterns);
    } else {
      s.Problems.push_back(
          Refused("wake_exclude_interfaces",
                  fmt::format("esperada uma lista de ate {} padroes de nome de interface",
                              kMaxExcludePatterns)));
    }
  }
  if (auto it = doc.find("wake_targets"); it != doc.end() && !it->is_null()) {
    ReadWakeTargets(*it, s);
  }
  // A file that others can read, or that is not root's, does not keep a
  // secret: its passwords are dropped, the rest of each target stays.
  bool trusted = facts.owner == 0 && (facts.mode & S_IROTH) == 0;
  bool dropped = false;
  for (auto& [mac, t] : s.WakeTargets) {
    if (!trusted && !t.SecureOn.empty()) {
      t.SecureOn.clear();
      dropped = true;
    }
  }
  if (dropped) {
    s.Problems.push_back(
        Refused("secureon", "o arquivo deve pertencer a root e nao ser legivel por outros"));
  }
}

}  // namespace

WakeTarget::WakeTarget(const WakeTarget& o)
    : SecureOn(o.SecureOn.Clone()), Address(o.Address), Port(o.Port), ProbePort(o.ProbePort) {}

WakeTarget& WakeTarget::operator=(const WakeTarget& o) {
  if (this != &o) *this = WakeTarget(o);
  return *this;
}

const WakeTarget* Settings::TargetFor(std::string_view mac) const {
  auto parsed = base::ParseMAC(mac);
  if (!parsed) return nullptr;
  auto it = WakeTargets.find(base::FormatMAC(*parsed));
  return it == WakeTargets.end() ? nullptr : &it->second;
}

bool Settings::Excluded(std::string_view interfaceName) const {
  std::string name(interfaceName);
  for (const std::string& p : WakeExcludeInterfaces) {
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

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
  if (WakeConfirmationSeconds == 0) WakeConfirmationSeconds = 120;
  WakeConfirmationSeconds = std::clamp(WakeConfirmationSeconds, 10, 600);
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
  FileFacts facts;
  auto content = ReadAll(path, &err, &facts);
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
  ReadWakeMembers(*doc, facts, s);
  s.Normalize();
  return s;
}

}  // namespace quillmere::settings
