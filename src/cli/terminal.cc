/*
 * Escapes outside text for printing and keeps the waiting line up to date. While the line is
 * shown, a ticker thread redraws the elapsed time every second under mu_. Hide clears shown_,
 * wakes the ticker and joins it, and Out, Err, Show and the destructor all call Hide first.
 */
#include "cli/terminal.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/text.h"
#include "i18n/catalog.h"

namespace quillmere::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWipe = "\r\x1b[K";
constexpr auto kTick = std::chrono::seconds(1);

// The first `columns` characters of `s`, so that the line never wraps: a
// carriage return only goes back to the start of the last row.
std::string_view clip(std::string_view s, size_t columns) {
  size_t i = 0;
  // Counts characters rather than bytes, so no character is cut: clip("héllo", 2) keeps the three
  // bytes of "hé".
  for (size_t n = 0; i < s.size() && n < columns; ++n) i += base::DecodeRune(s, i).len;
  return s.substr(0, i);
}

size_t terminalColumns(int fd) {
  winsize ws{};
  // Without a usable width (no terminal, or 0 or 1 columns) it assumes 80, and it always keeps one
  // column spare.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 79;
}

}  // namespace

std::string Shown(std::string_view outside) { return base::EscapeNonPrintable(outside); }

std::string PrintableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    base::Rune r = base::DecodeRune(json, i);
    // Outside strings the writer only puts printable ASCII, so whatever is
    // not printable sits inside a string, where its escape means the same.
    if (r.valid && !base::IsPrint(r.cp)) {
      auto unit = [&out](char32_t u) { out += fmt::format("\\u{:04x}", uint32_t(u)); };
      if (r.cp > 0xFFFF) {
        unit(0xD800 + ((r.cp - 0x10000) >> 10));
        unit(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
      } else {
        unit(r.cp);
      }
    } else {
      out.append(json.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

void Write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

WaitingLine::WaitingLine(std::string lang)
    : lang_(std::move(lang)), enabled_(::isatty(STDERR_FILENO) == 1) {}

WaitingLine::~WaitingLine() { Hide(); }

void WaitingLine::Show() {
  if (!enabled_) return;
  // Joins any running ticker first, because assigning over a joinable std::thread would call
  // std::terminate.
  Hide();
  base::MutexLock lock(mu_);
  shown_ = true;
  drawLocked(Clock::now());
  // since is fixed at Show, so each redraw shows the time since Show; the inner wait ends at each
  // tick or when Hide clears shown_.
  ticker_ = std::thread([this, since = Clock::now()] {
    base::MutexLock lock(mu_);
    for (auto next = since + kTick;; next += kTick) {
      while (shown_ && cv_.WaitUntil(mu_, next)) {
      }
      if (!shown_) return;
      drawLocked(since);
    }
  });
}

void WaitingLine::Hide() {
  if (!enabled_) return;
  {
    base::MutexLock lock(mu_);
    if (!shown_) return;
    shown_ = false;
    // Written under mu_ so that a redraw cannot interleave with the wipe.
    Write(stderr, kWipe);
  }
  cv_.NotifyAll();
  ticker_.join();
}

void WaitingLine::Out(std::string_view line) {
  Hide();
  Write(stdout, std::string(line) + "\n");
}

void WaitingLine::Err(std::string_view line) {
  Hide();
  Write(stderr, std::string(line) + "\n");
}

void WaitingLine::drawLocked(Clock::time_point since) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
  std::string text =
      i18n::T(lang_, "cli.waiting_approval", {fmt::format("{}:{:02}", secs / 60, secs % 60)});
  // The carriage return and erase-to-end redraw the line in place, so a shorter text leaves
  // nothing of a longer one; 75 s shows as 1:15.
  Write(stderr, fmt::format("\r{}\x1b[K", clip(text, terminalColumns(STDERR_FILENO))));
}

}  // namespace quillmere::cli
