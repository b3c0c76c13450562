// Durable file primitives of the binding store: atomic replacement, directory
// sync, bounded reads, content hashes, random identifiers, strict JSON and
// wiping of plaintext.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quillmere::config {

// Largest persistence file, ciphertext or tool output accepted (1 MiB).
inline constexpr size_t kPersistenceFileLimit = 1048576;

// Prefix and suffix of the temporary files of Env::WriteFileAtomic.
using base::kTempPrefix;
using base::kTempSuffix;

// The whole file, refused when it exceeds kPersistenceFileLimit. Open and
// read errors come back unwrapped (a missing file tests as base::ErrNotExist).
base::Result<std::string> readPersistenceFile(const std::string& path);

// SHA-256 of the file as 64 lower-case hex digits; "" for a missing file.
base::Result<std::string> fileSHA256(const std::string& path);
std::string hashBytes(std::string_view bytes);

// 16 bytes from env's Random as 32 lower-case hex digits.
base::Result<std::string> newRandomID(base::Env& env);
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
