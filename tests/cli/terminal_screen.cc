/*
 * Turns a byte stream meant for a terminal into a grid of cells, then flattens that grid to text
 * or draws chosen rows of it as a grey image. Render walks the bytes once, keeping a cursor column
 * and the current foreground and background palette indices. It writes one Cell per UTF-8
 * character and throws on any escape or control byte it does not model. Text and HalfBlockImage
 * only read the Screen that Render returns, and the image maps each half-block glyph through grey.
 */
#include "terminal_screen.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quillmere::testing {

namespace {

// Byte count of a UTF-8 sequence from its lead byte: below 0x80 one, below 0xE0 two, below 0xF0
// three, otherwise four.
size_t runeLength(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Grey level of a palette colour as a typical theme draws it.
uint8_t grey(int index) {
  // Only indices 0, 7 and 15 have a grey level; any other palette colour throws, so a test that
  // draws with it fails instead of guessing a shade.
  switch (index) {
    case 0:
      return 0;
    case 7:
      return 200;
    case 15:
      return 255;
  }
  throw std::runtime_error(fmt::format("colour {} not modelled", index));
}

}  // namespace

std::string Screen::Text() const {
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (const Cell& c : row) line += c.glyph;
    // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
    // is erased and an empty line is emitted.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

Screen Render(std::string_view b) {
  Screen s;
  s.rows.emplace_back();
  size_t col = 0;
  int fg = -1, bg = -1;
  for (size_t i = 0; i < b.size();) {
    auto& row = s.rows.back();
    char c = b[i];
    if (c == '\r') {
      col = 0, ++i;
    } else if (c == '\n') {
      s.rows.emplace_back();
      col = 0, ++i;
    } else if (c == '\x1b') {
      // The sequence ends at the first 'm' (colours) or 'K' (erase) after the escape, and only the
      // CSI form "\x1b[" is accepted.
      size_t end = b.find_first_of("mK", i);
      if (b.substr(i, 2) != "\x1b[" || end == std::string_view::npos) {
        throw std::runtime_error("unknown escape sequence");
      }
      std::string_view params = b.substr(i + 2, end - i - 2);
      if (b[end] == 'K') {
        if (!params.empty()) throw std::runtime_error("unknown erase");
        // Erase to the end of the line drops the cells from the cursor on; a cursor already past
        // the row's end leaves the row as it is.
        row.resize(std::min(row.size(), col));
      } else {
        // The loop runs up to p == size, so an empty field reads as 0. An empty "\x1b[m" therefore
        // resets both colours, and "0;91" resets them and then sets the foreground to 9.
        for (size_t p = 0; p <= params.size();) {
          size_t q = std::min(params.find(';', p), params.size());
          int n = q == p ? 0 : std::stoi(std::string(params.substr(p, q - p)));
          if (n == 0) {
            fg = bg = -1;
          } else if (n >= 30 && n <= 37) {
            fg = n - 30;
          } else if (n >= 40 && n <= 47) {
            bg = n - 40;
          } else if (n >= 90 && n <= 97) {
            // Bright codes 90-97 and 100-107 map to palette 8-15; for example, 97 gives 15.
            fg = n - 90 + 8;
          } else if (n >= 100 && n <= 107) {
            bg = n - 100 + 8;
          } else {
            throw std::runtime_error(fmt::format("unknown SGR {}", n));
          }
          p = q + 1;
        }
      }
      i = end + 1;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw std::runtime_error(fmt::format("control byte {:#x} on the terminal", int(c)));
    } else {
      size_t len = runeLength(static_cast<unsigned char>(c));
      // Writing past the row's end pads the row with default blank cells. After a carriage return,
      // shorter text overwrites only the start of the line.
      if (row.size() <= col) row.resize(col + 1);
      row[col++] = Cell{std::string(b.substr(i, len)), fg, bg};
      i += len;
    }
  }
  // A final line feed opens an empty row, which is dropped so that output ending in "\n" adds no
  // extra row.
  if (s.rows.back().empty()) s.rows.pop_back();
  return s;
}

std::string HalfBlockImage(const Screen& s, size_t first, size_t last, bool dark_theme, int scale) {
  const uint8_t default_fg = dark_theme ? 200 : 0, default_bg = dark_theme ? 0 : 255;
  size_t columns = 0;
  for (size_t r = first; r < last; ++r) columns = std::max(columns, s.rows[r].size());
  const int frame = scale * 4;
  // Each cell row is two modules tall. For example, 3 rows of 10 columns at scale 4 give a width
  // of 10*4+32 = 72 and a height of 3*2*4+32 = 56, with a 16-pixel frame on each side.
  const size_t width = columns * scale + 2 * frame, height = (last - first) * 2 * scale + 2 * frame;
  std::string pixels(width * height, char(default_bg));
  for (size_t r = first; r < last; ++r) {
    for (size_t x = 0; x < s.rows[r].size(); ++x) {
      const Cell& c = s.rows[r][x];
      uint8_t fg = c.fg < 0 ? default_fg : grey(c.fg), bg = c.bg < 0 ? default_bg : grey(c.bg);
      bool top, bottom;
      if (c.glyph == " ") {
        top = bottom = false;
      } else if (c.glyph == "\u2588") {
        top = bottom = true;
      } else if (c.glyph == "\u2580") {
        top = true, bottom = false;
      } else if (c.glyph == "\u2584") {
        top = false, bottom = true;
      } else {
        throw std::runtime_error("not a half block: " + c.glyph);
      }
      for (int half = 0; half < 2; ++half) {
        // Half 0 is the top module. It takes the foreground when the glyph fills it and the
        // background otherwise; unset colours fall back to the theme defaults.
        uint8_t v = (half == 0 ? top : bottom) ? fg : bg;
        for (int dy = 0; dy < scale; ++dy) {
          size_t y = frame + ((r - first) * 2 + half) * scale + dy;
          for (int dx = 0; dx < scale; ++dx) pixels[y * width + frame + x * scale + dx] = char(v);
        }
      }
    }
  }
  // Binary PGM: a header with width, height and a maximum of 255, then one byte per pixel, row by
  // row.
  return fmt::format("P5\n{} {}\n255\n", width, height) + pixels;
}

}  // namespace quillmere::testing
