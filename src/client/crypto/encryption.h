// Client-side encryption: the envelope a file is sealed into before upload
// and opened from after download, with a password that never leaves this
// computer. The format is fixed byte for byte, since other clients open it:
//
//   "KSENCP01" | chunk size u32 | salt[16] | nonce prefix[4] | M u32   (header)
//   sealed {"name":...,"size":...}                                     (M bytes)
//   sealed chunk 1, 2, ... of 1 MiB plain each, the last shorter
//
// Integers are big-endian; every seal is AES-256-GCM under a scrypt key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/core/storage.h"

namespace kestil::client {

inline constexpr std::string_view kEnvelopeMagic = "KSENCP01";
inline constexpr uint32_t kEnvelopeChunkSize = 1 << 20;
inline constexpr size_t kEnvelopeHeaderSize = 36;
inline constexpr size_t kEnvelopeTagSize = 16;
inline constexpr size_t kMaxEnvelopeMetadata = 8192;  // the most sealed metadata a reader takes
inline constexpr const char* kEncryptionTag = "password-v1";
inline constexpr std::string_view kEnvelopeSuffix = ".ksenc";

// Valid UTF-8, at least 6 code points, at most 1024 bytes.
base::Status validateEncryptionPassword(std::string_view password);

// AES-256-GCM keyed from a password. The key lives only inside OpenSSL's
// cipher contexts; the derived bytes are wiped once those are set up.
class EnvelopeCipher {
 public:
  EnvelopeCipher(EnvelopeCipher&&) noexcept;
  EnvelopeCipher& operator=(EnvelopeCipher&&) noexcept;
  ~EnvelopeCipher();

  // `out` receives n + 16 bytes: ciphertext, then the tag. `aad` is the
  // concatenation of the given pieces.
  bool seal(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
            char* out);
  // `in` holds n bytes including the 16-byte tag; `out` receives n - 16.
  bool open(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in, size_t n,
            char* out);
  // A second cipher under the same key, without deriving it again.
  base::Result<EnvelopeCipher> copy() const;

 private:
  struct Contexts;
  explicit EnvelopeCipher(std::unique_ptr<Contexts> c);
  std::unique_ptr<Contexts> c_;
  friend base::Result<EnvelopeCipher> envelopeCipher(std::string_view password, std::string_view salt);
};

// Checks the password rule, then derives the key (scrypt N=2^17, r=8, p=1).
base::Result<EnvelopeCipher> envelopeCipher(std::string_view password, std::string_view salt);

// Called with the plain bytes done so far, and the plain size, while sealing
// or opening.
using EnvelopeProgress = std::function<void(int64_t done, int64_t total)>;

// What the head of an envelope says, once its metadata has opened.
struct EnvelopeHead {
  std::string header;          // the 36 bytes
  std::string sealedMetadata;  // M bytes
  EnvelopeCipher cipher;
  std::string name;
  int64_t size = 0;
};

// Reads exactly the header and the sealed metadata; the reader is left at
// the first chunk.
base::Result<EnvelopeHead> readEnvelope(const Reader& r, std::string_view password);

// The same in its steps: the header and sealed metadata, checked for form
// only; then the metadata opened with the cipher for the header's salt
// (bytes 12 to 27).
struct EnvelopeFrame {
  std::string header;
  std::string sealedMetadata;
};
base::Result<EnvelopeFrame> readEnvelopeFrame(const Reader& r);
base::Result<EnvelopeHead> openEnvelopeHead(EnvelopeFrame frame, EnvelopeCipher cipher);

// Every chunk the opened metadata's size calls for, each handed to `write`
// once it has opened, then the check that nothing follows.
using EnvelopeWriter = std::function<base::Status(const char* data, size_t n)>;
base::Status openEnvelopeChunks(const base::Context& ctx, const Reader& read, EnvelopeHead& head,
                                const EnvelopeWriter& write, const EnvelopeProgress& progress = {});

// Seals `source` into `envelope` (through a ".encrypt-*" file beside it, so the
// envelope exists under its name only once complete). `name` is the sealed
// file name.
// With `expected`, the source must still be that file (the same object, size
// and modification time) when it is opened here.
struct FileInfo;
base::Status encryptEnvelope(const base::Context& ctx, const std::string& source, const std::string& envelope,
                             std::string_view name, std::string_view password,
                             const EnvelopeProgress& progress = {}, const FileInfo* expected = nullptr);

// Opens `envelope` into `outputDir` and returns the plain file's path. A file
// of the sealed name with other content is never replaced: the result then
// carries 8 hex digits of the envelope's task ID before its extension.
base::Result<std::string> decryptEnvelope(const base::Context& ctx, const std::string& envelope,
                                          std::string_view password, const std::string& outputDir,
                                          const EnvelopeProgress& progress = {},
                                          const std::function<std::string(const std::string&)>& nameFor = {});

// The name an envelope is uploaded under: `display` ending in ".ksenc" once.
std::string envelopeUploadName(std::string_view display);

class EngineCore;

// Overwrites a password held in memory once it is no longer needed.
void wipeSecret(std::string& secret);
// How often a new password may be typed before the send ends.
inline constexpr int kPasswordTries = 3;
// A hidden prompt whose answer must follow the password rule: the password
// of a file to decrypt.
base::Result<std::string> askEncryptionPassword(const base::Context& ctx, const EngineCore& e,
                                                std::string_view prompt);
// A hidden prompt for a new password, asked again to confirm it; the answer
// must follow the password rule. A wrong one is asked for again.
base::Result<std::string> askNewEncryptionPassword(const base::Context& ctx, const EngineCore& e,
                                                   std::string_view prompt);
// <config>/encrypted-uploads and the envelope awaiting upload for a key there.
std::string encryptedUploadsDir(const std::string& configDir);
std::string envelopeCachePath(const std::string& configDir, std::string_view server, std::string_view envelopeKey);
// A folder or selection is packed under its lock at `sealedArchivePath`; the
// envelope sealed from it is named by the archive's checksum, which only the
// packing knows, so the packing notes that envelope's path beside itself
// (`sealedArchivePath` + ".envelope") until its upload ends.
std::string sealedArchivePath(const std::string& configDir, std::string_view server, std::string_view keyPrefix);
inline constexpr std::string_view kSealedEnvelopeNote = ".envelope";
// The envelope an encrypted upload of the single file at `path` (as given)
// seals into while the file stays as it is. The file is looked at through
// `at` when given: `path` resolved in the folder the upload ran in.
base::Result<std::string> fileEnvelopePath(const std::string& configDir, std::string_view server,
                                           const std::string& path, const std::string& at = {});
// After an encrypted download: opens the envelope into its own folder with
// "stage" progress and returns the plain file's path.
// `nameFor` picks the plain file's name from its sealed one (made safe);
// without it a reserved name gets the envelope's tag.
base::Result<std::string> openDownloadedEnvelope(const base::Context& ctx, const EngineCore& e,
                                                 const std::string& envelope, std::string_view password,
                                                 const std::function<std::string(const std::string&)>& nameFor = {});

}  // namespace kestil::client
