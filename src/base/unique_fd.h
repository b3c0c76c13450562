// A file descriptor with one owner, closed when the owner goes, so that no
// early return can leak it.
#pragma once

#include <utility>

namespace quillmere::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative value means none.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` over. errno is left
  // as it was: callers read it after an owner went out of scope.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillmere::base
