// What a terminal shows after a stream of bytes: enough of one to judge the
// tool's output (carriage return, line feed, erase to the end of the line,
// and the colours of SGR codes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

struct Cell {
  std::string glyph = " ";  // one character, UTF-8
  int fg = -1;              // palette index (0-15), -1 for the terminal's default
  int bg = -1;
};

struct Screen {
  std::vector<std::vector<Cell>> rows;
  // The characters of each row, trailing blanks dropped, one line each.
  std::string Text() const;
};

// Throws on a byte sequence it does not know, so that a test cannot pass
// over output it did not understand.
Screen Render(std::string_view bytes);

// Rows [first, last) as an 8-bit grey image in binary PGM, each character
// cell two modules high (a half block lights its half), `scale` pixels per
// module, framed by `scale` * 4 pixels of the terminal's background.
// `dark_theme` picks the terminal's own colours: light on black, or black
// on white.
std::string HalfBlockImage(const Screen& s, size_t first, size_t last, bool dark_theme,
                           int scale = 4);

}  // namespace quillmere::testing
