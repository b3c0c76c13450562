// A fresh directory under /tmp, removed with everything in it when the
// fixture goes away.
#pragma once

#include <filesystem>
#include <string>

namespace quillmere::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::testing
