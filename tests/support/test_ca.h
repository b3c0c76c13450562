// A certificate authority made for one test run, and server certificates
// signed by it, written as PEM files under a temporary directory that
// services running as other users (the broker drops to "mosquitto") can read.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillmere::testing {

struct ServerCert {
  std::string cert_file;  // PEM certificate
  std::string key_file;   // PEM private key (unencrypted)
};

class TestCA {
 public:
  // Makes a new CA named `name`.
  explicit TestCA(const std::string& name = "Quillmere Test CA");
  const std::string& ca_file() const { return ca_file_; }
  std::string ca_pem() const;
  // A server certificate for these DNS names (IP addresses go in as IP SANs).
  ServerCert Issue(const std::vector<std::string>& names);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string ca_file_, ca_key_;
  int serial_ = 0;
};

}  // namespace quillmere::testing
