// File steps shared by every transaction and its recovery. Each compares
// content hashes before acting, so running one again after a crash is safe.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/result.h"

namespace quillmere::config {

// Removal through env's RemoveFile; a missing file counts as removed.
// Failure: "config: remover <base name>: %w".
base::Error removePath(base::Env& env, const std::string& path);

// Renames through env's RenameFile when `from` exists; false when it does
// not.
base::Result<bool> renameIfExists(base::Env& env, const std::string& from, const std::string& to);

// Fails, wrapping ErrGenerationMismatch, when `path` exists.
base::Error refuseExisting(const std::string& path);

// True when each file's content hash equals the given one (a missing file
// has the empty hash). The credential file is only hashed when the state
// file matched.
base::Result<bool> pairMatches(const std::string& statePath, const std::string& stateHash,
                               const std::string& credentialPath,
                               const std::string& credentialHash);

// Makes `target` hold the content with hash `expected` (or not exist, when
// `expected` is empty), renaming the first candidate that has it.
base::Error placeExpected(base::Env& env, const std::string& target, const std::string& expected,
                          const std::vector<std::string>& candidates);

}  // namespace quillmere::config
