// A logger that keeps every line, formed as the journal logger forms them
// ("WARNING: ...", "ERROR: ...", information unchanged).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace quillmere::testing {

class RecordingLogger : public base::Logger {
 public:
  void Error(std::string_view m) override { Add("ERROR: ", m); }
  void Info(std::string_view m) override { Add("", m); }
  void Warning(std::string_view m) override { Add("WARNING: ", m); }
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }

 private:
  void Add(std::string_view prefix, std::string_view m) {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(prefix) + std::string(m));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillmere::testing
