// The envelope format: key derivation, the sealed metadata and the chunk loop
// in both directions. One 1 MiB piece is held at a time, in buffers that live
// for the whole loop.
#include "client/crypto/encryption.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_file.h"
#include "base/utf8.h"
#include "client/files/file_ops.h"
#include "client/core/task_history.h"
#include "client/core/file_read.h"
#include "client/core/api_requests.h"
#include "client/core/disk_space.h"
#include "client/files/user_files.h"

namespace kestil::client {

namespace {

// Scrypt cost is N = 2^17 = 131072, with r = 8 and p = 1, for a 32-byte AES-256 key. The header
// records none of these, so a reader must use the same values.
constexpr uint64_t kScryptN = 1 << 17;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kSaltSize = 16;
// The nonce prefix sits at header bytes 28 to 31, right after the salt at 12 to 27. Together they
// are the 20 random bytes of a new envelope.
constexpr size_t kNoncePrefixSize = 4;
// Sealed metadata must at least hold the 16-byte GCM tag, since opening it allocates M minus the
// tag for the JSON. The upper bound keeps an unauthenticated M from forcing a large allocation.
constexpr uint32_t kMinSealedMetadata = 16;
constexpr uint32_t kMaxSealedMetadata = kMaxEnvelopeMetadata;

const char* const kBadPassword = "加密密码至少 6 个字符，最多 1024 字节";
const char* const kBadFormat = "不支持的加密文件格式";
const char* const kAuthFailed = "密码不正确或加密文件已损坏";
const char* const kBadMetadata = "加密文件信息无效";
const char* const kSourceChanged = "加密时源文件发生变化，请重试";
const char* const kNoSpaceForSealing = "磁盘空间不足：加密需要 %s，目标位置只剩 %s";

// Big-endian, most significant byte first: 1 MiB (0x00100000) is written as 00 10 00 00, the
// chunk-size field at byte 8.
void putU32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

// The inverse of putU32. Bytes go through unsigned char so that a high byte such as 0x80 is not
// sign-extended into the upper bits.
uint32_t getU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Nonce prefix followed by the 8-byte big-endian counter (0 for the metadata).
void makeNonce(uint8_t out[12], std::string_view header, uint64_t counter) {
  // The prefix is copied from header bytes 28 to 31. For counter 1, bytes 4 to 11 become 00 00 00
  // 00 00 00 00 01. The metadata uses 0 and chunks start at 1, so within one envelope no two seals
  // share a nonce.
  std::memcpy(out, header.data() + 28, kNoncePrefixSize);
  for (int i = 11; i >= 4; --i, counter >>= 8) out[i] = static_cast<uint8_t>(counter & 0xff);
}

// The chunk index as 8 big-endian bytes. It is appended to each chunk's additional data, so a
// chunk opens only at the position it was sealed for.
std::string counterBytes(uint64_t k) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, k >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(k & 0xff);
  return s;
}

// Fills all n bytes. Short reads fail the way a full read of a stream does:
// "EOF" when nothing came, "unexpected EOF" when some did.
base::Status readExactly(const Reader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r(buf + have, n - have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return base::fail(have == 0 ? "EOF" : "unexpected EOF");
    have += *got;
  }
  return {};
}

// Reads until `n` bytes or the end; the count read.
base::Result<size_t> readUpTo(const Reader& r, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = r(buf + have, n - have);
    if (!got) return std::unexpected(got.error());
    // A zero-byte read ends the loop early. Sealing relies on this to take the short last piece
    // and then see 0 at the end of the source.
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

// Only size and nanosecond modification time are compared; the content itself is not read.
bool sameContent(const FileInfo& a, const FileInfo& b) { return a.size == b.size && a.modifiedNs == b.modifiedNs; }

// What an envelope of `plain` bytes with `sealedMetadata` bytes of metadata
// takes on disk.
int64_t envelopeBytes(int64_t plain, size_t sealedMetadata) {
  // Example: 2,500,000 plain bytes round up to 3 chunks, so the envelope takes 36 + M + 2,500,000
  // + 3 × 16 bytes. An empty source has 0 chunks and only the header and metadata.
  const int64_t chunks = (plain + kEnvelopeChunkSize - 1) / kEnvelopeChunkSize;
  return static_cast<int64_t>(kEnvelopeHeaderSize + sealedMetadata) + plain +
         chunks * static_cast<int64_t>(kEnvelopeTagSize);
}

}  // namespace

base::Status validateEncryptionPassword(std::string_view password) {
  // codePoints counts characters, not bytes: six CJK characters pass at 18 bytes, while five ASCII
  // letters fail. Invalid UTF-8 is refused before counting.
  if (!base::validUtf8(password) || base::codePoints(password) < 6 || password.size() > 1024) {
    return base::fail(kBadPassword);
  }
  return {};
}

// The AES-GCM state sits behind the pointer so the header never names the cipher type. Every
// EnvelopeCipher built by the functions here has a non-null c_.
struct EnvelopeCipher::Contexts {
  base::AesGcm aead;
};

EnvelopeCipher::EnvelopeCipher(std::unique_ptr<Contexts> c) : c_(std::move(c)) {}
EnvelopeCipher::EnvelopeCipher(EnvelopeCipher&&) noexcept = default;
EnvelopeCipher& EnvelopeCipher::operator=(EnvelopeCipher&&) noexcept = default;
EnvelopeCipher::~EnvelopeCipher() = default;

// The AAD pieces are taken in the order given, so sealing and opening must list header, metadata
// and counter in the same order.
bool EnvelopeCipher::seal(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in,
                          size_t n, char* out) {
  return c_->aead.seal(nonce, aad, in, n, out);
}

bool EnvelopeCipher::open(const uint8_t nonce[12], std::initializer_list<std::string_view> aad, const char* in,
                          size_t n, char* out) {
  return c_->aead.open(nonce, aad, in, n, out);
}

base::Result<EnvelopeCipher> envelopeCipher(std::string_view password, std::string_view salt) {
  // The password rule is checked before scrypt, so an invalid password fails without spending the
  // derivation work.
  if (auto st = validateEncryptionPassword(password); !st) return std::unexpected(st.error());
  auto key = base::scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeySize);
  if (!key) return base::fail("scrypt failed");
  auto aead = base::AesGcm::make(*key);
  // The key is wiped before the setup result is checked, so its bytes are cleared whether or not
  // setup succeeded.
  base::wipe(key->data(), key->size());
  if (!aead) return base::fail("AES-GCM setup failed");
  return EnvelopeCipher(std::make_unique<EnvelopeCipher::Contexts>(std::move(*aead)));
}

base::Result<EnvelopeCipher> EnvelopeCipher::copy() const {
  auto aead = c_->aead.copy();
  if (!aead) return base::fail("AES-GCM setup failed");
  return EnvelopeCipher(std::make_unique<Contexts>(std::move(*aead)));
}

base::Result<EnvelopeFrame> readEnvelopeFrame(const Reader& r) {
  std::string header(kEnvelopeHeaderSize, '\0');
  if (auto st = readExactly(r, header.data(), header.size()); !st) return std::unexpected(st.error());
  // M is read before validation, but its buffer is sized only after the range check below.
  const uint32_t m = getU32(header.data() + 32);
  // The chunk size must equal the built-in 1 MiB, because both loops use fixed buffers of that
  // size.
  if (std::string_view(header).substr(0, 8) != kEnvelopeMagic || getU32(header.data() + 8) != kEnvelopeChunkSize ||
      m < kMinSealedMetadata || m > kMaxSealedMetadata) {
    return base::fail(kBadFormat);
  }
  std::string sealed(m, '\0');
  if (auto st = readExactly(r, sealed.data(), sealed.size()); !st) return std::unexpected(st.error());
  return EnvelopeFrame{std::move(header), std::move(sealed)};
}

base::Result<EnvelopeHead> openEnvelopeHead(EnvelopeFrame frame, EnvelopeCipher cipher) {
  // The sizes are checked again because a frame may be built by any caller. Without the lower
  // bound, the JSON buffer size below would wrap around.
  if (frame.header.size() != kEnvelopeHeaderSize || frame.sealedMetadata.size() < kMinSealedMetadata) {
    return base::fail(kBadFormat);
  }
  uint8_t nonce[12];
  // Counter 0 with the header alone as AAD: any change to the magic, salt, nonce prefix or M makes
  // the open fail.
  makeNonce(nonce, frame.header, 0);
  std::string json(frame.sealedMetadata.size() - kEnvelopeTagSize, '\0');
  // A wrong password and a damaged file give the same error, since GCM cannot tell them apart.
  if (!cipher.open(nonce, {frame.header}, frame.sealedMetadata.data(), frame.sealedMetadata.size(), json.data())) {
    return base::fail(kAuthFailed);
  }
  auto j = base::parseJson(json);
  if (!j || !j->is_object()) return base::fail(kBadMetadata);
  auto name = base::getString(*j, "name");
  auto size = base::getInt(*j, "size", -1);
  // A missing size defaults to -1 and fails here. The accepted range of 0 to kMaxFileSize is what
  // the chunk reader trusts for the number and length of chunks.
  if (!name || !size || name->empty() || *size < 0 || *size > kMaxFileSize) return base::fail(kBadMetadata);
  return EnvelopeHead{std::move(frame.header), std::move(frame.sealedMetadata), std::move(cipher), std::move(*name),
                      *size};
}

base::Result<EnvelopeHead> readEnvelope(const Reader& r, std::string_view password) {
  auto frame = readEnvelopeFrame(r);
  if (!frame) return std::unexpected(frame.error());
  // The salt is header bytes 12 to 27, and the key is derived only after the frame has passed its
  // form checks.
  auto cipher = envelopeCipher(password, std::string_view(frame->header).substr(12, kSaltSize));
  if (!cipher) return std::unexpected(cipher.error());
  return openEnvelopeHead(std::move(*frame), std::move(*cipher));
}

namespace {

// The header and sealed metadata of a new envelope, with its cipher.
base::Result<EnvelopeHead> newEnvelopeHead(std::string_view name, int64_t size, std::string_view password) {
  // 20 random bytes, 16 of salt and 4 of nonce prefix, are copied as one run into header bytes 12
  // to 31.
  auto random = base::randomBytes(kSaltSize + kNoncePrefixSize);
  if (!random) return std::unexpected(random.error());
  base::OrderedJson meta = base::OrderedJson::object();
  meta["name"] = std::string(name);
  meta["size"] = size;
  const std::string json = base::dumpCompact(meta);
  std::string header(kEnvelopeHeaderSize, '\0');
  std::memcpy(header.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size());
  putU32(header.data() + 8, kEnvelopeChunkSize);
  std::memcpy(header.data() + 12, random->data(), random->size());
  // The header must be complete, including M, before the metadata is sealed, because the whole
  // header is the AAD.
  putU32(header.data() + 32, static_cast<uint32_t>(json.size() + kEnvelopeTagSize));
  // The key is derived from the same salt bytes that a reader will later take from the header.
  auto cipher = envelopeCipher(password, std::string_view(header).substr(12, kSaltSize));
  if (!cipher) return std::unexpected(cipher.error());
  std::string sealed(json.size() + kEnvelopeTagSize, '\0');
  uint8_t nonce[12];
  makeNonce(nonce, header, 0);
  if (!cipher->seal(nonce, {header}, json.data(), json.size(), sealed.data())) return base::fail("AES-GCM encryption failed");
  return EnvelopeHead{std::move(header), std::move(sealed), std::move(*cipher), std::string(name), size};
}

// Steps 5 of sealing: every piece of the source as its chunk, then the check
// that the source is still what was measured at the start.
base::Status sealChunks(const base::Context& ctx, int src, const std::string& source, const FileInfo& before,
                        EnvelopeHead& head, const base::TempFile& out, const EnvelopeProgress& progress) {
  std::vector<char> plain(kEnvelopeChunkSize);
  std::vector<char> sealed(kEnvelopeChunkSize + kEnvelopeTagSize);
  const Reader read = [src, &source](char* buf, size_t n) { return readSome(src, buf, n, source); };
  int64_t done = 0;
  // Counters start at 1 because 0 belongs to the metadata. A source of exactly 1 MiB gives one
  // full piece, then a read of 0 that ends the loop, so no empty chunk is written.
  for (uint64_t k = 1;; ++k) {
    // Cancellation is checked once per piece, so a stop takes effect within one 1 MiB read.
    if (auto st = ctx.err(); !st) return st;
    auto n = readUpTo(read, plain.data(), plain.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    uint8_t nonce[12];
    makeNonce(nonce, head.header, k);
    // The AAD binds each chunk to this envelope's header and metadata and to its index. Chunks
    // that are reordered or moved between envelopes fail to open.
    if (!head.cipher.seal(nonce, {head.header, head.sealedMetadata, counterBytes(k)}, plain.data(), *n, sealed.data())) {
      return base::fail("AES-GCM encryption failed");
    }
    if (auto st = base::writeAll(out.fd(), sealed.data(), *n + kEnvelopeTagSize, out.path()); !st) return st;
    done += static_cast<int64_t>(*n);
    if (progress) progress(done, before.size);
  }
  auto after = openFileInfo(src, source);
  if (!after) return std::unexpected(after.error());
  // The metadata already records before.size. If the source grew, shrank or was touched while
  // being read, the envelope's size would disagree, so it fails here before being published.
  if (!sameContent(before, *after) || done != before.size) return base::fail(kSourceChanged);
  return {};
}

}  // namespace

base::Status encryptEnvelope(const base::Context& ctx, const std::string& source, const std::string& envelope,
                             std::string_view name, std::string_view password, const EnvelopeProgress& progress,
                             const FileInfo* expected) {
  auto src = openSource(source);
  if (!src) return std::unexpected(src.error());
  auto before = openFileInfo(src->get(), source);
  if (!before) return std::unexpected(before.error());
  if (!before->regular) return base::fail("请选择非空的普通文件");
  // This is checked on the opened descriptor, so it covers the file actually being read rather
  // than whatever the path names later.
  if (expected && (!sameFile(*before, *expected) || before->modifiedNs != expected->modifiedNs)) {
    return base::fail(kSourceChanged);
  }

  // The head is made from the measured size before any chunk is read; sealChunks checks at the end
  // that the source still matches it.
  auto head = newEnvelopeHead(name, before->size, password);
  if (!head) return std::unexpected(head.error());
  const std::string dir = base::dirName(envelope);
  if (auto st = base::makeDirs(dir); !st) return st;
  // Space is checked for the whole envelope, including M and the per-chunk tags, before the
  // temporary file is created.
  if (auto st = checkDiskSpace(dir, envelopeBytes(before->size, head->sealedMetadata.size()), kNoSpaceForSealing);
      !st) {
    return st;
  }
  // The caller holds the envelope's task lock, whose next holder sweeps a
  // temporary file that a killed run left.
  auto out = base::TempFile::forTarget(envelope);
  if (!out) return std::unexpected(out.error());
  // Bytes go to disk as header, sealed metadata, then chunks, the order readEnvelope and
  // openEnvelopeChunks consume them.
  if (auto st = base::writeAll(out->fd(), head->header.data(), head->header.size(), out->path()); !st) return st;
  if (auto st = base::writeAll(out->fd(), head->sealedMetadata.data(), head->sealedMetadata.size(), out->path()); !st) {
    return st;
  }
  if (auto st = sealChunks(ctx, src->get(), source, *before, *head, *out, progress); !st) return st;
  // finish comes before replaceCompleted, and keep runs only once the envelope is under its name;
  // every earlier return skips keep.
  if (auto st = out->finish(); !st) return st;
  if (auto st = replaceCompleted(out->path(), envelope); !st) return st;
  out->keep();
  return {};
}

// Steps 3 and 4 of opening: every chunk the metadata size calls for, then
// nothing more.
base::Status openEnvelopeChunks(const base::Context& ctx, const Reader& read, EnvelopeHead& head,
                                const EnvelopeWriter& write, const EnvelopeProgress& progress) {
  std::vector<char> sealed(kEnvelopeChunkSize + kEnvelopeTagSize);
  std::vector<char> plain(kEnvelopeChunkSize);
  // The chunk count comes from the authenticated size, not the file length. Example: 2,500,000
  // gives reads of 1,048,592, 1,048,592 and 402,864 bytes, tags included.
  int64_t remaining = head.size;
  for (uint64_t k = 1; remaining > 0; ++k) {
    if (auto st = ctx.err(); !st) return st;
    const size_t length = static_cast<size_t>(std::min<int64_t>(remaining, kEnvelopeChunkSize));
    // A file cut short fails here with the EOF error from readExactly, before the partial chunk is
    // decrypted.
    if (auto st = readExactly(read, sealed.data(), length + kEnvelopeTagSize); !st) return st;
    uint8_t nonce[12];
    makeNonce(nonce, head.header, k);
    if (!head.cipher.open(nonce, {head.header, head.sealedMetadata, counterBytes(k)}, sealed.data(),
                          length + kEnvelopeTagSize, plain.data())) {
      return base::fail(kAuthFailed);
    }
    // Only authenticated plaintext reaches write. A chunk that fails returns before its bytes are
    // handed on, though earlier chunks were already written.
    if (auto st = write(plain.data(), length); !st) return st;
    remaining -= static_cast<int64_t>(length);
    if (progress) progress(head.size - remaining, head.size);
  }
  // A size of 0 skips the loop and comes straight here. Any byte after the last expected chunk
  // fails, even though every chunk opened.
  char extra = 0;
  auto more = read(&extra, 1);
  if (!more) return std::unexpected(more.error());
  if (*more != 0) return base::fail("加密文件末尾数据无效");
  return {};
}

namespace {

base::Result<std::string> digestOf(const base::Context& ctx, const std::string& path) {
  auto fd = openSourceNoFollow(path);
  if (!fd) return std::unexpected(fd.error());
  auto info = openFileInfo(fd->get(), path);
  if (!info) return std::unexpected(info.error());
  // A non-regular file is refused with an EISDIR error, which decryptEnvelope then treats as other
  // content.
  if (!info->regular) return base::fail(base::systemError("open", path, EISDIR));
  return digestFile(ctx, fd->get());
}

// The plain file being written. Where the file system can, it has no name
// until it is complete, so a run that is killed leaves no plaintext behind;
// elsewhere it is a ".decrypt-*" file, removed on every way out the process
// lives through.
class PlainOutput {
 public:
  static base::Result<PlainOutput> create(const std::string& dir) {
    // An empty value means the file system cannot make an unnamed file; only then is a named
    // temporary used. An error from either is returned.
    auto unnamed = createUnnamed(dir);
    if (!unnamed) return std::unexpected(unnamed.error());
    PlainOutput out;
    if (*unnamed) {
      out.unnamed_ = std::move(**unnamed);
      return out;
    }
    auto named = base::TempFile::create(dir, ".decrypt-");
    if (!named) return std::unexpected(named.error());
    out.named_.emplace(std::move(*named));
    return out;
  }
  // Exactly one of the two is set by create, and named_ is used when present.
  int fd() const { return named_ ? named_->fd() : unnamed_.get(); }
  std::string what() const { return named_ ? named_->path() : std::string("decrypted file"); }
  // The whole plain file on disk, read from its start.
  base::Result<std::string> digest(const base::Context& ctx) const {
    // The write offset sits at the end after decryption, so the file is flushed and rewound;
    // hashing from the current offset would read nothing.
    if (auto st = flushFile(fd(), what()); !st) return std::unexpected(st.error());
    if (auto st = seekTo(fd(), 0, what()); !st) return std::unexpected(st.error());
    return digestFile(ctx, fd());
  }
  // Gives the file the name `target`, never replacing one that exists.
  base::Status place(const std::string& target) {
    // An unnamed file is linked into place directly. A named one is finished and then moved, and
    // kept only after the move succeeds.
    if (!named_) return linkUnnamed(unnamed_.get(), target);
    if (auto st = named_->finish(); !st) return st;
    if (auto st = moveCompleted(named_->path(), target); !st) {
      // The temporary name means nothing to the user; the target does.
      std::string text = st.error().message();
      const std::string from = "rename " + named_->path();
      // Example: a message starting "rename <dir>/.decrypt-abc" becomes "rename <target>" followed
      // by the same rest.
      if (text.starts_with(from)) text = "rename " + target + text.substr(from.size());
      return base::fail(text);
    }
    named_->keep();
    return {};
  }

 private:
  PlainOutput() = default;
  base::Fd unnamed_;
  std::optional<base::TempFile> named_;
};

}  // namespace

base::Result<std::string> decryptEnvelope(const base::Context& ctx, const std::string& envelope,
                                          std::string_view password, const std::string& outputDir,
                                          const EnvelopeProgress& progress,
                                          const std::function<std::string(const std::string&)>& nameFor) {
  auto in = openSourceNoFollow(envelope);
  if (!in) return std::unexpected(in.error());
  const int inFd = in->get();
  const Reader read = [inFd, &envelope](char* buf, size_t n) { return readSome(inFd, buf, n, envelope); };
  auto head = readEnvelope(read, password);
  if (!head) return std::unexpected(head.error());

  // The first 8 characters of the envelope's task ID tag both the reserved-name fallback and the
  // second candidate.
  const std::string tag = taskID(envelope).substr(0, 8);
  const std::string sealed = safeFilename(head->name);
  // nameFor receives the name after safeFilename, never the raw name from the metadata.
  const std::string target = base::joinPath(outputDir, nameFor ? nameFor(sealed) : unreservedName(sealed, tag));
  // The directory is made only after the password has opened the metadata, so a wrong password
  // creates nothing.
  if (auto st = base::makeDirs(outputDir); !st) return std::unexpected(st.error());
  if (auto st = checkDiskSpace(outputDir, head->size); !st) return std::unexpected(st.error());
  auto out = PlainOutput::create(outputDir);
  if (!out) return std::unexpected(out.error());
  const EnvelopeWriter write = [&out](const char* data, size_t n) {
    return base::writeAll(out->fd(), data, n, out->what());
  };
  // Every chunk is decrypted and written before any name is chosen, so a failure leaves nothing
  // under either candidate name.
  if (auto st = openEnvelopeChunks(ctx, read, *head, write, progress); !st) return std::unexpected(st.error());
  auto ours = out->digest(ctx);
  if (!ours) return std::unexpected(ours.error());

  // The sealed name, then the name tagged with this envelope: the first that
  // is free, or that already holds these very bytes, is the result.
  const std::string candidates[] = {target, nameWithID(target, tag)};
  for (const std::string& candidate : candidates) {
    auto there = pathInfo(candidate);
    if (!there) return std::unexpected(there.error());
    if (there->exists) {
      // A candidate already holding the same bytes is returned as it is, and the new output is not
      // placed. A digest that fails counts as different content.
      auto theirs = digestOf(ctx, candidate);
      if (theirs && *theirs == *ours) return candidate;
      // A digest that failed through cancellation reports the cancellation, not a name conflict.
      if (auto st = ctx.err(); !st) return std::unexpected(st.error());
      // A taken first name moves on to the tagged one; only a conflict on the tagged name ends in
      // an error.
      if (candidate != candidates[1]) continue;
      return base::fail(base::format("目标文件已存在且内容不同，请选择另一个名称：%s", {candidate}));
    }
    if (auto st = out->place(candidate); !st) return std::unexpected(st.error());
    return candidate;
  }
  return target;  // not reached: the last candidate always returns
}

std::string envelopeUploadName(std::string_view display) {
  // One existing suffix is stripped before it is added: "a.ksenc" and "a" both give "a.ksenc",
  // while "a.ksenc.ksenc" keeps one extra.
  if (display.ends_with(kEnvelopeSuffix)) display.remove_suffix(kEnvelopeSuffix.size());
  return std::string(display) + std::string(kEnvelopeSuffix);
}

}  // namespace kestil::client
