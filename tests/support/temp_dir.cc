/*
 * Creates a unique directory from a mkdtemp template and deletes it recursively on destruction,
 * ignoring removal errors.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace quillmere::testing {

TempDir::TempDir() {
  std::string tmpl = "/tmp/quillmere-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillmere::testing
