// The sealing key is 32 random bytes in a 0600 file outside the configuration
// folder, so a copied config.json alone opens nothing. The user id and the
// machine id go in as associated data: a blob moved to another account or
// machine fails to open even with the key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "client/core/secret.h"

namespace kestil::client {

namespace {

constexpr size_t kNonceSize = 12;

base::Result<std::string> sealingKeyPath() {
  if (const char* p = std::getenv("KESTIL_SEALING_KEY_FILE"); p && *p) return std::string(p);
  std::string dataHome;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    dataHome = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dataHome = base::joinPath(h, ".local/share");
  } else {
    return base::fail("neither $XDG_DATA_HOME nor $HOME are defined");
  }
  return base::joinPath(dataHome, "kestil/sealing.key");
}

std::string boundTo() {
  std::string machine;
  if (auto id = base::readFile("/etc/machine-id")) machine = base::trimSpace(*id);
  return "kestil-seal-v1\nuid:" + std::to_string(::getuid()) + "\nmachine:" + machine;
}

base::Result<std::string> readKey(const std::string& path) {
  auto key = base::readFile(path);
  if (!key) return key;
  if (key->size() != 32) return base::fail("sealing key " + path + " is damaged");
  return key;
}

// Reads the key, creating it on first use. Two processes racing here agree on
// one key: the new file is linked into place only if no key exists yet.
base::Result<std::string> sealingKey(bool create) {
  auto path = sealingKeyPath();
  if (!path) return std::unexpected(path.error());
  auto key = readKey(*path);
  if (key || !create || !key.error().is(base::ErrorKind::NotFound)) return key;
  if (auto st = base::makeDirs(base::dirName(*path)); !st) return std::unexpected(st.error());
  auto fresh = base::randomBytes(32);
  if (!fresh) return fresh;
  std::string tmp = *path + ".new-" + std::to_string(::getpid());
  if (auto st = base::writeFileAtomic(tmp, *fresh); !st) return std::unexpected(st.error());
  int linked = ::link(tmp.c_str(), path->c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linkErr != EEXIST) return base::fail(base::systemError("link", *path, linkErr));
  return readKey(*path);
}

}  // namespace

base::Result<std::string> sealForUser(std::string_view plain) {
  auto key = sealingKey(true);
  if (!key) return std::unexpected(key.error());
  auto nonce = base::randomBytes(kNonceSize);
  if (!nonce) return nonce;
  auto sealed = base::aesGcmSeal(*key, *nonce, plain, boundTo());
  if (!sealed) return sealed;
  return *nonce + *sealed;
}

base::Result<std::string> openForUser(std::string_view blob) {
  if (blob.size() < kNonceSize + 16) return base::fail("sealed data too short");
  auto key = sealingKey(false);
  if (!key) return std::unexpected(key.error());
  return base::aesGcmOpen(*key, blob.substr(0, kNonceSize), blob.substr(kNonceSize), boundTo());
}

}  // namespace kestil::client
