// QR codes for the terminal, so that a phone can open the activation
// address. The encoder library is loaded only when a code is asked for: the
// daemon is the same executable and must not carry it while it idles.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::cli {

// Loads the encoder (the platform's library name) once; the error names
// what is missing.
base::Error LoadQrEncoder();

// `text` (its bytes as they are) as a QR code of Unicode half blocks, one
// line per two rows of modules, with the four-module quiet zone the
// standard asks for. With `colors` each line pins black on bright white
// with SGR codes, so that the code reads the same on dark and light
// terminals; without, dark modules are drawn as ink for a light page.
base::Result<std::string> DrawQrCode(std::string_view text, bool colors);

}  // namespace quillmere::cli
