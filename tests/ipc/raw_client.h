// A bare Unix-socket client for the tests: sends bytes as given and reads
// lines with a time limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::testing {

class RawClient {
 public:
  explicit RawClient(const std::string& path);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // The next line without its line feed; nullopt when the server closed the
  // connection (or reset it); "<timeout>" after `timeout_ms`.
  std::optional<std::string> ReadLine(int timeout_ms = 5000);

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace quillmere::testing
