/*
 * Draws text as a terminal QR code with libqrencode, which is opened by dlopen on first use.
 * encoder() loads the library and both symbols once under std::call_once and caches them together
 * with any error. DrawQrCode then encodes the text and packs two rows of modules into each output
 * line.
 */
#include "cli/qr.h"

#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/shared_library.h"
#include "cli/platform.h"

namespace quillmere::cli {

namespace {

QUILLMERE_ELF_NOTE_DLOPEN(
    kQrencodeNote,
    R"([{"feature":"qr","description":"The activation address as a QR code, for link --qr",)"
    R"("priority":"recommended","soname":["libqrencode.so.4"]}])");

constexpr int kQuietZone = 4;
constexpr std::string_view kBlackOnWhite = "\x1b[30;107m";
constexpr std::string_view kReset = "\x1b[0m";

struct Encoder {
  decltype(&QRcode_encodeData) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
  base::Error err;
};

// Loaded at most once and kept for the life of the process.
const Encoder& encoder() {
  static Encoder e;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string& name = CurrentPlatform().qrencode_library;
    void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      e.encode = reinterpret_cast<decltype(e.encode)>(::dlsym(lib, "QRcode_encodeData"));
      e.free = reinterpret_cast<decltype(e.free)>(::dlsym(lib, "QRcode_free"));
    }
    // dlerror gives the last dlopen or dlsym failure; the library's name is the fallback when it
    // reports none.
    if (!e.encode || !e.free) {
      const char* why = ::dlerror();
      e.err = base::Error::New(why ? why : name + ": missing symbols");
    }
  });
  return e;
}

}  // namespace

base::Error LoadQrEncoder() { return encoder().err; }

base::Result<std::string> DrawQrCode(std::string_view text, bool colors) {
  const Encoder& e = encoder();
  if (e.err) return e.err;
  // errno is cleared so that a failure which leaves it unset reads as EINVAL rather than a stale
  // error; version 0 lets the encoder choose the smallest size that fits.
  errno = 0;
  QRcode* code = e.encode(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M);
  if (!code) return base::Error::New(std::strerror(errno ? errno : EINVAL));
  const int width = code->width;
  // For example, width 25 gives size 33 and 17 lines; the last line pairs row 32 with row 33,
  // which lies outside the grid and so counts as light.
  const int size = width + 2 * kQuietZone;
  // Bit 0 of each module byte is set for a dark module.
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < width && y < width && (code->data[y * width + x] & 1);
  };
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (colors) out += kBlackOnWhite;
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      // Each cell covers two rows of modules: full block, upper half, lower half or space.
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    if (colors) out += kReset;
    out += '\n';
  }
  e.free(code);
  return out;
}

}  // namespace quillmere::cli
