// A throw-away certificate authority for loopback TLS peers in tests: a CA made at run time
// and server certificates it issues (valid, expired, or for another host name), written to
// PEM files that both the test server and the client under test can load.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace calverin::testing {

struct ServerCertOptions {
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
  // Validity relative to now, in days; an expired certificate has both below zero.
  int notBeforeDays = -1;
  int notAfterDays = 30;
};

struct ServerCertFiles {
  std::filesystem::path certFile;  // PEM certificate
  std::filesystem::path keyFile;   // PEM private key
};

class TestCA {
 public:
  // Creates the CA and writes its certificate to dir/"<name>-ca.pem".
  TestCA(const std::filesystem::path& dir, const std::string& name = "test");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::filesystem::path& caFile() const { return caFile_; }
  // Issues a server certificate and writes it to dir/"<name>-<label>.pem" and "-key.pem".
  ServerCertFiles Issue(const std::string& label, const ServerCertOptions& options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path caFile_;
};

}  // namespace calverin::testing
