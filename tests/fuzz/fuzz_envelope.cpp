// Opening an envelope someone else sealed (a download, or a file handed to
// us): the reader takes only what authenticates under the password, writes
// exactly the sealed size, and refuses a cut or lengthened file.
//
// The key is derived once per process (scrypt is far too slow per input);
// every input then uses a copy of that cipher, with the fixed salt written
// into its header.
#include <cstring>

#include "client/crypto/encryption.h"
#include "fuzz_support.h"

namespace {

using kestil::fuzz::require;
namespace client = kestil::client;
namespace base = kestil::base;

constexpr std::string_view kSalt = "fuzz-salt-16byte";
constexpr std::string_view kPrefix = "npfx";

client::EnvelopeCipher& sharedCipher() {
  static client::EnvelopeCipher c = [] {
    auto made = client::envelopeCipher("fuzz password", kSalt);
    require(made.has_value(), "the cipher is derived");
    return std::move(*made);
  }();
  return c;
}

std::string bigEndian(uint64_t v, int bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return s;
}

std::string sealWith(client::EnvelopeCipher& c, uint64_t counter, std::initializer_list<std::string_view> aad,
                     std::string_view plain) {
  std::string nonce = std::string(kPrefix) + bigEndian(counter, 8);
  std::string out(plain.size() + client::kEnvelopeTagSize, '\0');
  require(c.seal(reinterpret_cast<const uint8_t*>(nonce.data()), aad, plain.data(), plain.size(), out.data()),
          "sealing works");
  return out;
}

// The envelope as another client writes it: header, sealed metadata, then the
// body in 1 MiB chunks.
std::string envelopeOf(std::string_view metadata, std::string_view body) {
  auto& c = sharedCipher();
  std::string header = std::string(client::kEnvelopeMagic) + bigEndian(client::kEnvelopeChunkSize, 4) +
                       std::string(kSalt) + std::string(kPrefix) +
                       bigEndian(metadata.size() + client::kEnvelopeTagSize, 4);
  std::string sealedMeta = sealWith(c, 0, {header}, metadata);
  std::string out = header + sealedMeta;
  for (uint64_t k = 1; !body.empty(); ++k) {
    std::string_view piece = body.substr(0, client::kEnvelopeChunkSize);
    out += sealWith(c, k, {header, sealedMeta, bigEndian(k, 8)}, piece);
    body.remove_prefix(piece.size());
  }
  return out;
}

struct Opened {
  base::Status status;
  std::string name, plain;
};

Opened openEnvelope(std::string bytes) {
  if (bytes.size() >= 28) std::memcpy(bytes.data() + 12, kSalt.data(), kSalt.size());
  size_t at = 0;
  client::Reader read = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  };
  auto frame = client::readEnvelopeFrame(read);
  if (!frame) return {std::unexpected(frame.error())};
  auto cipher = sharedCipher().copy();
  require(cipher.has_value(), "the cipher copies");
  auto head = client::openEnvelopeHead(std::move(*frame), std::move(*cipher));
  if (!head) return {std::unexpected(head.error())};
  require(!head->name.empty() && head->size >= 0, "a name and a size");
  Opened o{{}, head->name, {}};
  const client::EnvelopeWriter write = [&o](const char* data, size_t n) -> base::Status {
    o.plain.append(data, n);
    return {};
  };
  o.status = client::openEnvelopeChunks(base::Context(), read, *head, write);
  if (o.status) require(static_cast<int64_t>(o.plain.size()) == head->size, "exactly the sealed size");
  return o;
}

}  // namespace

// First byte even: the rest is an envelope as found. Odd: the rest is the
// metadata, a newline and the body, sealed here, then cut by the second byte's
// count of bytes or lengthened by the third's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  (void)fuzz::scratchHome();
  if (size < 3) return 0;
  std::string_view rest = fuzz::text(data + 3, size - 3);
  if (data[0] % 2 == 0) {
    (void)openEnvelope(std::string(fuzz::text(data + 1, size - 1)));
    return 0;
  }
  size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view body = rest.substr(newline + 1);
  std::string metadata(rest.substr(0, newline));
  if (metadata.empty()) metadata = "{\"name\":\"f.bin\",\"size\":" + std::to_string(body.size()) + "}";
  if (metadata.size() + client::kEnvelopeTagSize > 8192) return 0;
  std::string bytes = envelopeOf(metadata, body);
  const size_t cut = std::min<size_t>(data[1], bytes.size());
  bytes.resize(bytes.size() - cut);
  bytes.append(data[2], 'x');
  Opened o = openEnvelope(bytes);
  if (o.status) {
    require(cut == 0 && data[2] == 0, "a cut or lengthened envelope never opens");
    require(o.plain == body, "the plain bytes are the sealed ones");
  }
  if (rest.substr(0, newline).empty() && cut == 0 && data[2] == 0) {
    require(o.status.has_value() && o.name == "f.bin", "an intact envelope opens");
  }
  return 0;
}
