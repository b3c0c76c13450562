/*
 * Builds the parts of Env that are not per-platform: MakeDirs routed through Env::CreateDir, and
 * WriteFileAtomic composed only of Env's virtual file calls, so a wrapper observes every step.
 * TempFile guards the temporary file of such a write: Create picks a random unused name, and until
 * MarkDone is called its destructor closes and removes whatever it created. The order is create,
 * set mode, write, sync, close, rename, then MarkDone.
 */
#include "base/env.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/crypto.h"
#include "base/os_error.h"
#include "base/text.h"

namespace quillmere::base {
namespace {

// "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file of an atomic write: closed and removed unless the write
// got as far as its rename.
class TempFile {
 public:
  explicit TempFile(Env& env) : env_(env) {}
  // Close and remove errors are dropped because this only runs on a failure path whose own error
  // is already being returned.
  ~TempFile() {
    if (done_) return;
    if (fd_ >= 0) (void)env_.CloseFile(fd_, path_);
    if (!path_.empty()) (void)env_.RemoveFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error Create(const std::string& dir) {
    // Each attempt draws 8 random bytes, 16 hex digits in the name; only a name collision leads to
    // another try, any other error returns at once, and 16 collisions report EEXIST on the
    // directory.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<uint8_t, 8> rnd{};
      if (Error err = RandomBytes(rnd)) return err;
      std::string path =
          dir + "/" + std::string(kTempPrefix) + HexEncode(rnd) + std::string(kTempSuffix);
      Result<int> fd = env_.CreateFile(path, 0600);
      if (fd.ok()) {
        fd_ = *fd;
        path_ = path;
        return {};
      }
      if (!Is(fd.error(), ErrExist)) return fd.error();
    }
    return SysError("open", dir, EEXIST);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Error Close() {
    Error err = env_.CloseFile(fd_, path_);
    // The descriptor is forgotten even when close fails so the destructor does not close it again;
    // the path is kept so it is still removed.
    fd_ = -1;
    return err;
  }
  void MarkDone() { done_ = true; }

 private:
  Env& env_;
  int fd_ = -1;
  std::string path_;
  bool done_ = false;
};

}  // namespace

Env::~Env() = default;

Error MakeDirs(Env& env, const std::string& dir, mode_t mode) {
  return MakeDirs(dir, mode,
                  [&env](const std::string& d, mode_t m) { return env.CreateDir(d, m); });
}

// The binding store is this call's one user, and these are the texts it
// has always reported.
Error Env::WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = dirName(path);
  if (Error err = MakeDirs(*this, dir, 0700)) return Errorf("config: criar diretorio: {}", err);
  TempFile tmp(*this);
  if (Error err = tmp.Create(dir)) return Errorf("config: criar temporario: {}", err);
  // CreateFile made the file 0600; its mode is set here before any data goes in, through fchmod
  // directly rather than an Env call.
  if (::fchmod(tmp.fd(), mode) != 0) {
    return Errorf("config: ajustar permissao do temporario: {}",
                  SysError("chmod", tmp.path(), errno));
  }
  if (Error err = WriteFile(tmp.fd(), tmp.path(), data)) {
    return Errorf("config: escrever temporario: {}", err);
  }
  // Flushing before the rename means a crash cannot leave `path` naming a short or empty file.
  if (Error err = SyncFile(tmp.fd(), tmp.path())) {
    return Errorf("config: sincronizar temporario: {}", err);
  }
  if (Error err = tmp.Close()) return Errorf("config: fechar temporario: {}", err);
  if (Error err = RenameFile(tmp.path(), path)) {
    return Errorf("config: renomear temporario: {}", err);
  }
  // Only after the rename succeeds is cleanup disarmed: the temporary name is gone by then, and
  // removing it would fail or hit a new file.
  tmp.MarkDone();
  return {};
}

}  // namespace quillmere::base
