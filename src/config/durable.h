// Durable file primitives of the binding store: atomic replacement, directory
// sync, bounded reads, content hashes, random identifiers, strict JSON and
// wiping of plaintext.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quillmere::config {

// Largest persistence file, ciphertext or tool output accepted (1 MiB).
inline constexpr size_t kPersistenceFileLimit = 1048576;

// Prefix and suffix of the temporary files of writeFileAtomicMode.
inline constexpr std::string_view kTempPrefix = ".quillmere-linux-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// Replaces the file at `path` with `data` and permission bits `mode`: a new
// temporary file in the same directory is written, flushed, closed and
// renamed over `path`. On failure the target is untouched and the temporary
// file is gone. Missing directories are created 0700. Does not sync the
// directory: the caller does, through the syncDir hook.
base::Error writeFileAtomicMode(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p: what is missing is created 0700; existing directories keep
// their mode.
base::Error makeDirs(const std::string& dir);

// Makes renames and removals inside `dir` durable.
base::Error fsyncDir(const std::string& dir);

// The whole file, refused when it exceeds kPersistenceFileLimit. Open and
// read errors come back unwrapped (a missing file tests as base::ErrNotExist).
base::Result<std::string> readPersistenceFile(const std::string& path);

// SHA-256 of the file as 64 lower-case hex digits; "" for a missing file.
base::Result<std::string> fileSHA256(const std::string& path);
std::string hashBytes(std::string_view bytes);

// 16 bytes from the random hook as 32 lower-case hex digits.
base::Result<std::string> newRandomID();
bool validRandomID(std::string_view id);
// 64 lower-case hex digits; "" is valid exactly when `allowEmpty`.
bool validSHA256(std::string_view hash, bool allowEmpty);

// Parses the first JSON value of `bytes`, hands it to `decodeRecord` (which
// refuses unknown members) and then refuses a second value after it
// ("conteudo JSON extra"); trailing white space is fine, a leading
// byte-order mark is not. No error quotes the text it read.
base::Error decodeStrictJSON(std::string_view bytes,
                             const std::function<base::Error(const base::Json&)>& decodeRecord);

// Base name of a path, for messages.
std::string baseName(const std::string& path);

}  // namespace quillmere::config
