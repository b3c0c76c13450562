#include "config/durable.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_input.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quillmere::config {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

base::Error notRegular(const std::string& path) {
  return base::Error::New(fmt::format("config: {} nao e um arquivo regular", baseName(path)));
}

}  // namespace

base::Result<std::string> readPersistenceFile(const std::string& path) {
  // Only a regular file of the store's own is read: a symlink is not
  // followed, and a FIFO or device is refused before any read could block.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ELOOP) return notRegular(path);
    return base::SysError("open", path, errno);
  }
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  std::string out;
  constexpr size_t kMax = kPersistenceFileLimit + 1;
  out.resize(64 * 1024);
  size_t have = 0;
  base::Error err;
  while (have < kMax) {
    if (out.size() == have) out.resize(std::min(kMax, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + have, std::min(out.size(), kMax) - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (err) return err;
  out.resize(have);
  if (have == kMax) {
    return base::Error::New(
        fmt::format("config: {} excede limite de {} bytes", baseName(path), kPersistenceFileLimit));
  }
  return out;
}

base::Result<std::string> fileSHA256(const std::string& path) {
  auto data = readPersistenceFile(path);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return std::string();
    return data.error();
  }
  return hashBytes(*data);
}

std::string hashBytes(std::string_view bytes) { return base::Sha256Hex(bytes); }

base::Result<std::string> newRandomID(base::Env& env) {
  std::array<uint8_t, 16> buf{};
  auto n = env.Random(buf);
  if (!n.ok()) return base::Errorf("config: gerar identificador com crypto/rand: {}", n.error());
  if (*n != buf.size()) {
    return base::Error::New("config: gerar identificador com crypto/rand: leitura curta");
  }
  return base::HexEncode(buf);
}

bool validRandomID(std::string_view id) { return id.size() == 32 && base::IsLowerHex(id); }

bool validSHA256(std::string_view hash, bool allowEmpty) {
  if (hash.empty()) return allowEmpty;
  return hash.size() == 64 && base::IsLowerHex(hash);
}

namespace {

// Parses the first JSON value of `s`; `used` receives how many bytes the
// parser consumed.
base::Error parseFirstValue(std::string_view s, base::Json& out, size_t& used) {
  const char* high = s.data();
  // Walked in place: no copy of a plaintext envelope into a stream buffer.
  base::JsonByteIter first{s.data(), &high};
  base::JsonByteIter last{s.data() + s.size(), &high};
  // The parser's own messages quote the text it last read, which may be a
  // piece of a decrypted secret: only the position of the fault is kept.
  try {
    base::BoundedJsonDom sax(out);
    base::Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false);
    if (sax.too_deep()) return base::ErrJsonTooDeep;
  } catch (const base::Json::parse_error& e) {
    return base::Error::New(fmt::format("json: syntax error at byte {}", e.byte));
  } catch (const base::Json::exception&) {
    return base::Error::New(
        fmt::format("json: invalid value before byte {}", static_cast<size_t>(high - s.data())));
  }
  used = static_cast<size_t>(high - s.data());
  return {};
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Error decodeStrictJSON(std::string_view bytes,
                             const std::function<base::Error(const base::Json&)>& decodeRecord) {
  // The parser would skip a byte-order mark; the store never writes one.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return base::Error::New("json: invalid character 'ï' looking for beginning of value");
  }
  base::Json first;
  size_t used = 0;
  if (base::Error err = parseFirstValue(bytes, first, used)) return err;
  if (base::Error err = decodeRecord(first)) return err;
  std::string_view rest = bytes.substr(used);
  while (!rest.empty() && isJsonSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return {};
  base::Json second;
  if (base::Error perr = parseFirstValue(rest, second, used)) return perr;
  return base::Error::New("conteudo JSON extra");
}

}  // namespace quillmere::config
