// A private certificate authority for HTTPS servers on the loopback address,
// trusted by the client through the test's environment.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace kestil::testsupport {

// A certificate authority and a certificate for 127.0.0.1 and localhost, made
// with the openssl tool; SSL_CERT_FILE makes the client trust the authority.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::string ext = dir + "/san.ext";
    EXPECT_TRUE(base::writeFileAtomic(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"));
    std::string q = "'" + dir + "'";
    std::string cmd =
        "cd " + q + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Kestil Test Authority' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext";
    int rc = std::system((cmd + " > openssl.log 2>&1").c_str());
    EXPECT_EQ(rc, 0) << base::readFile(dir + "/openssl.log").value_or("");
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  }
  ~TestAuthority() { unsetenv("SSL_CERT_FILE"); }
  std::string cert() const { return dir_ + "/server.pem"; }
  std::string key() const { return dir_ + "/server.key"; }

 private:
  std::string dir_;
};

}  // namespace kestil::testsupport
