// Platform values of the command-line tool, set once at start-up and only
// read afterwards; tests swap them through ScopedPlatform.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace quillmere::cli {

struct Platform {
  // Whose rights the tool runs with.
  std::function<uid_t()> effective_uid;
  // The tool that creates the host key before linking.
  std::string systemd_creds = "/usr/bin/systemd-creds";
  // The QR code encoder, loaded only for --qr.
  std::string qrencode_library = "libqrencode.so.4";
};

const Platform& CurrentPlatform();
void SetPlatform(Platform p);

class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

}  // namespace quillmere::cli
