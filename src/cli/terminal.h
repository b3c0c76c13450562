// What the tool writes to the administrator's terminal: text from outside
// made harmless, and the line that shows a wait for approval.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace quillmere::cli {

// Text the daemon relays (user code, address, endpoint id, codes: the cloud
// chose them) with every character that could steer a terminal shown as an
// escape instead.
std::string Shown(std::string_view outside);

// The same JSON value with every character that is not printable written
// as a \u escape, so that printing the document cannot steer a terminal.
// `json` must be the output of our writer (valid UTF-8, controls escaped).
std::string PrintableJson(std::string_view json);

// Whole text, flushed at once so that it keeps its order with the other
// stream and reaches a pipe before anything else happens.
void Write(std::FILE* f, std::string_view text);

// "Waiting for approval... 0:42 (Ctrl-C to cancel)" on standard error,
// rewritten in place every second while the user approves a code. Nothing
// at all unless standard error is a terminal. Everything else the tool
// prints while it is shown goes through Out and Err, which wipe it first.
class WaitingLine {
 public:
  explicit WaitingLine(std::string lang);
  ~WaitingLine();
  WaitingLine(const WaitingLine&) = delete;
  WaitingLine& operator=(const WaitingLine&) = delete;

  // Shows the line (again) and starts counting from now.
  void Show() LOCKS_EXCLUDED(mu_);
  // Wipes the line; it stays away until the next Show.
  void Hide() LOCKS_EXCLUDED(mu_);
  // A whole line on standard output or standard error, the waiting line
  // wiped first.
  void Out(std::string_view line);
  void Err(std::string_view line);

 private:
  void drawLocked(std::chrono::steady_clock::time_point since) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string lang_;
  const bool enabled_;
  base::Mutex mu_;  // also held while the terminal's line is written
  base::CondVar cv_;
  bool shown_ GUARDED_BY(mu_) = false;
  // Started under mu_ by Show; joined by Hide after it cleared shown_, with
  // mu_ released (the ticker takes it).
  std::thread ticker_;
};

}  // namespace quillmere::cli
