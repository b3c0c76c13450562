/*
 * Creates a throwaway certificate authority and server certificates by running the openssl command
 * line, keeping every file in the TestCA's temporary directory. The constructor makes the
 * self-signed CA. Each Issue writes an extension file, then a key and signing request, and signs
 * them with the CA key.
 */
#include "support/test_ca.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

namespace {

// Output is discarded; a non-zero shell status throws with the command text.
void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

bool IsIP(const std::string& s) {
  return s.find_first_not_of("0123456789.") == std::string::npos || s.find(':') != s.npos;
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  chmod(dir_.path().c_str(), 0755);
  ca_file_ = dir_ / "ca.pem";
  ca_key_ = dir_ / "ca.key";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=" +
      name + "' -keyout " + ca_key_ + " -out " + ca_file_ +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  chmod(ca_file_.c_str(), 0644);
}

std::string TestCA::ca_pem() const {
  std::ifstream f(ca_file_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ServerCert TestCA::Issue(const std::vector<std::string>& names) {
  // Pre-increment names the first files server1 and gives them serial 1001, so each call gets
  // fresh names and a distinct serial.
  std::string base = dir_ / ("server" + std::to_string(++serial_));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIP(n) ? "IP:" : "DNS:") + n;
  }
  std::string ext = base + ".ext";
  std::ofstream(ext) << "subjectAltName=" << san
                     << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
      names.at(0) + "' -keyout " + base + ".key -out " + base + ".csr");
  Run("openssl x509 -req -in " + base + ".csr -CA " + ca_file_ + " -CAkey " + ca_key_ +
      " -set_serial " + std::to_string(1000 + serial_) + " -days 2 -extfile " + ext + " -out " +
      base + ".pem");
  chmod((base + ".key").c_str(), 0644);
  chmod((base + ".pem").c_str(), 0644);
  return {base + ".pem", base + ".key"};
}

}  // namespace quillmere::testing
