// Splits a fuzz input into fields. Lines keep text seeds writable by hand;
// bytes serve binary fields. Reading past the end gives empty values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string Bytes(size_t n) {
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(out.size());
    return out;
  }
  // Up to the next line feed, which is consumed and not returned.
  std::string Line() {
    size_t lf = rest_.find('\n');
    std::string out(rest_.substr(0, lf));
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    return out;
  }
  std::string Rest() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace quillmere::fuzz
