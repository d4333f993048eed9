// The envelope format, checked against an independent reading of its layout
// (the test derives the key and opens seals with the plain AES-GCM helpers),
// plus the tamper cases, the password rule and the opening side's names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "client/crypto/encryption.h"
#include "client/core/task_history.h"
#include "temp_home.h"

using namespace kestil;
using namespace kestil::client;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "correct horse";
// Length of one full chunk once sealed. The layout test shows that the tag adds 16 bytes: a
// one-byte chunk is sealed as 17.
constexpr size_t kSealedChunk = kEnvelopeChunkSize + kEnvelopeTagSize;

// Fills n bytes deterministically from seed with a linear congruential step and keeps the top
// eight bits of each state. The content can be reproduced, yet it differs from chunk to chunk.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the four bytes at `at` as a big-endian unsigned number, the encoding of the header's
// length fields.
uint32_t u32At(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Encodes k as eight big-endian bytes: the counter that follows the four-byte prefix in each nonce
// and ends each chunk's additional data.
std::string be64(uint64_t k) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, k >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(k & 0xff);
  return s;
}

// Names left in `dir` that start with a temporary prefix.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing gives an empty list, because the error is kept in ec instead of being
  // thrown.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".encrypt-") || n.starts_with(".decrypt-") || n.starts_with(".kestil-")) out.push_back(n);
  }
  return out;
}

// Serves the string in calls of at most n bytes and returns 0 once everything has been read. The
// position is shared, so every copy of the reader continues where another stopped.
Reader stringReader(std::shared_ptr<std::string> data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

class Envelope : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return home.root() + "/" + name; }

  // Seals `bytes` as "plain.txt" and returns the envelope's bytes.
  std::string seal(const std::string& bytes, const std::string& envelope) {
    // Each seal rewrites the same plaintext file and records plain.txt as the sealed name.
    spit(path("plain.txt"), bytes);
    auto st = encryptEnvelope(base::Context(), path("plain.txt"), envelope, "plain.txt", kPassword);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return slurp(envelope);
  }

  testsupport::TempHome home;
};

}  // namespace

// A password needs at least six characters, counted as UTF-8 characters rather than bytes, and at
// most 1024 bytes, and it must be valid UTF-8. Every refusal gives the same message.
TEST(EncryptionPassword, Rule) {
  const std::string twoByte = "\xc3\xa9";  // é
  struct Row {
    std::string password;
    bool ok;
  } rows[] = {
      {twoByte + twoByte + twoByte + twoByte + twoByte + twoByte, true},  // 6 characters, 12 bytes
      {twoByte + twoByte + twoByte + twoByte + twoByte, false},
      {"abcdef", true},
      {"abcde", false},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"abcdef\xff", false},
      {"\xe4\xb8", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password.size());
    auto st = validateEncryptionPassword(row.password);
    EXPECT_EQ(st.has_value(), row.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), "加密密码至少 6 个字符，最多 1024 字节");
    }
  }
}

TEST(EncryptionPassword, CipherRefusesWhatTheRuleRefuses) {
  // envelopeCipher applies the same rule itself, so a five-character password fails there with the
  // rule's message.
  auto c = envelopeCipher("short", std::string(16, 's'));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "加密密码至少 6 个字符，最多 1024 字节");
}

// The bytes on disk as the format describes them, opened without the code
// under test: a misplaced nonce, counter or additional-data piece fails here.
TEST_F(Envelope, LayoutOpensWithIndependentReading) {
  const std::string plain = pattern(2 * kEnvelopeChunkSize + 1, 3);
  const std::string env = seal(plain, path("a.ksenc"));
  ASSERT_GE(env.size(), kEnvelopeHeaderSize);
  // Header layout: eight magic bytes, the chunk size at offset 8, a 16-byte salt at 12, a
  // four-byte nonce prefix at 28, and at 32 the length M of the sealed metadata, 36 bytes in all.
  EXPECT_EQ(env.substr(0, 8), "KSENCP01");
  EXPECT_EQ(u32At(env, 8), 1048576u);
  const uint32_t m = u32At(env, 32);
  const std::string header = env.substr(0, 36);
  const std::string sealedMeta = env.substr(36, m);
  const std::string prefix = env.substr(28, 4);
  // The key is derived again here with scrypt from the password and the header's salt, using the
  // same arguments as the metadata test.
  auto key = base::scrypt(kPassword, env.substr(12, 16), 131072, 8, 1, 32);
  ASSERT_TRUE(key);

  // The metadata is sealed with counter 0 and the whole header as additional data, so a change to
  // any header byte breaks it.
  auto meta = base::aesGcmOpen(*key, prefix + be64(0), sealedMeta, header);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, R"({"name":"plain.txt","size":2097153})");
  // M includes the 16-byte tag: the 35 bytes of JSON give M = 51.
  EXPECT_EQ(m, meta->size() + 16);

  size_t at = 36 + m;
  std::string opened;
  // Chunks use counters 1 to 3. The 2 * 1048576 + 1 plaintext bytes make two full chunks and a
  // one-byte chunk sealed as 1 + 16 = 17. Each chunk's additional data is the header, the sealed
  // metadata and its own counter, which ties the chunk to this envelope and to its position.
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    const size_t len = k < 3 ? kSealedChunk : 17;
    auto piece = base::aesGcmOpen(*key, prefix + be64(k), env.substr(at, len), header + sealedMeta + be64(k));
    ASSERT_TRUE(piece);
    opened += *piece;
    at += len;
  }
  EXPECT_EQ(at, env.size());
  EXPECT_EQ(opened, plain);
}

TEST_F(Envelope, RoundTripsWithChunkCounts) {
  struct Row {
    size_t size;
    size_t chunks;
    size_t lastSealed;
  } rows[] = {
      {0, 0, 0},
      {2097152, 2, kSealedChunk},
      {2097153, 3, 17},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string plain = pattern(row.size, static_cast<uint32_t>(row.size));
    const std::string envelope = path("rt-" + std::to_string(row.size) + ".ksenc");
    const std::string env = seal(plain, envelope);
    const uint32_t m = u32At(env, 32);
    // An empty file has no chunks at all, and a size that fills whole chunks ends on a full chunk,
    // not an empty one: 2097152 bytes give 36 + M + 2 full sealed chunks.
    const size_t body = row.chunks == 0 ? 0 : (row.chunks - 1) * kSealedChunk + row.lastSealed;
    EXPECT_EQ(env.size(), 36 + m + body);
    EXPECT_EQ(::access((envelope).c_str(), F_OK), 0);

    const std::string out = path("out-" + std::to_string(row.size));
    auto opened = decryptEnvelope(base::Context(), envelope, kPassword, out);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, out + "/plain.txt");
    EXPECT_EQ(slurp(*opened), plain);
    struct stat st {};
    ASSERT_EQ(::stat(opened->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // After success, neither the output folder nor the envelope's folder keeps a temporary file.
    EXPECT_TRUE(leftovers(out).empty());
    EXPECT_TRUE(leftovers(home.root()).empty());
  }
}

TEST_F(Envelope, FreshRandomValuesForEverySeal) {
  const std::string a = seal("same bytes", path("a.ksenc"));
  const std::string b = seal("same bytes", path("b.ksenc"));
  // Bytes 12 to 31 are the salt and the nonce prefix; two seals of the same bytes must draw new
  // ones.
  EXPECT_NE(a.substr(12, 20), b.substr(12, 20));
}

TEST_F(Envelope, TamperTable) {
  const std::string good = seal(pattern(2 * kEnvelopeChunkSize + 1, 9), path("good.ksenc"));
  const size_t m = u32At(good, 32);
  // Offset of the first sealed chunk, right after the header and the sealed metadata.
  const size_t chunk1 = 36 + m;
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  auto withU32 = [&](size_t at, uint32_t v) {
    std::string s = good;
    for (int i = 3; i >= 0; --i, v >>= 8) s[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
  };
  // Exchanges the first two full chunks and leaves both intact. Opening must still fail, because
  // each chunk is sealed for its own counter.
  std::string swapped = good;
  swapped.replace(chunk1, kSealedChunk, good.substr(chunk1 + kSealedChunk, kSealedChunk));
  swapped.replace(chunk1 + kSealedChunk, kSealedChunk, good.substr(chunk1, kSealedChunk));
  struct Row {
    const char* what;
    std::string bytes;
    std::string message;
  } rows[] = {
      {"salt", flip(12 + 5), "密码不正确或加密文件已损坏"},
      {"nonce prefix", flip(29), "密码不正确或加密文件已损坏"},
      {"magic", flip(3), "不支持的加密文件格式"},
      {"chunk size", withU32(8, 1 << 16), "不支持的加密文件格式"},
      {"M of 15", withU32(32, 15), "不支持的加密文件格式"},
      {"M of 8193", withU32(32, 8193), "不支持的加密文件格式"},
      {"chunk body", flip(chunk1 + kSealedChunk + 100), "密码不正确或加密文件已损坏"},
      {"swapped chunks", swapped, "密码不正确或加密文件已损坏"},
      {"cut after a chunk", good.substr(0, chunk1 + kSealedChunk), "EOF"},
      {"cut inside a chunk", good.substr(0, chunk1 + 100), "unexpected EOF"},
      {"cut inside the header", good.substr(0, 20), "unexpected EOF"},
      {"one appended byte", good + "x", "加密文件末尾数据无效"},
  };
  // Changes that break the key or a seal give the password-or-damage message. A bad magic, chunk
  // size or M is refused as an unsupported format. Cutting a file off gives EOF or unexpected EOF,
  // and an extra byte gives its own message. Every row must leave no output file and no temporary
  // file.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string envelope = path("bad.ksenc");
    spit(envelope, row.bytes);
    const std::string out = path("bad-out");
    auto opened = decryptEnvelope(base::Context(), envelope, kPassword, out);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), row.message);
    EXPECT_FALSE(fs::exists(out + "/plain.txt"));
    EXPECT_TRUE(leftovers(out).empty());
  }
}

TEST_F(Envelope, WrongPasswordFailsAuthentication) {
  seal("secret text", path("a.ksenc"));
  // Another password derives another key, so opening fails with the same message as damaged data
  // and can't tell the two cases apart.
  auto opened = decryptEnvelope(base::Context(), path("a.ksenc"), "another password", path("out"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "密码不正确或加密文件已损坏");
}

// Heads sealed by the test itself, so the metadata can say anything.
TEST(EnvelopeMetadata, LimitsTable) {
  // The header is built by hand from the layout above, so the sealed metadata can hold any JSON;
  // the nonce prefix is four fixed letters.
  const std::string salt(16, 'S');
  const std::string prefix = "NNNN";
  auto key = base::scrypt(kPassword, salt, 131072, 8, 1, 32);
  ASSERT_TRUE(key);
  struct Row {
    std::string json;
    bool ok;
  } rows[] = {
      {R"({"name":"a.txt","size":1125899906842624})", true},
      {R"({"name":"a.txt","size":1125899906842625})", false},
      {R"({"name":"a.txt","size":-1})", false},
      {R"({"name":"","size":1})", false},
      {R"({"size":1})", false},
      {R"({"name":"a.txt","size":"1"})", false},
      {"not json", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    std::string header = "KSENCP01";
    // Magic, then the chunk-size field as four big-endian bytes, then the salt and the prefix.
    header += std::string("\x00\x10\x00\x00", 4) + salt + prefix;
    const uint32_t m = static_cast<uint32_t>(row.json.size() + 16);
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((m >> shift) & 0xff));
    auto sealed = base::aesGcmSeal(*key, prefix + be64(0), row.json, header);
    ASSERT_TRUE(sealed);
    // More bytes follow the sealed metadata, as chunks would, and readEnvelope must still return
    // the head.
    auto data = std::make_shared<std::string>(header + *sealed + "rest");
    auto head = readEnvelope(stringReader(data), kPassword);
    EXPECT_EQ(head.has_value(), row.ok);
    if (!head) {
      EXPECT_EQ(head.error().message(), "加密文件信息无效");
    } else {
      // Only the size 1125899906842624 (2^50) is accepted. One more byte is refused, and so are a
      // negative size, an empty or missing name, a size written as a string, and text that is not
      // JSON.
      EXPECT_EQ(head->size, int64_t{1} << 50);
    }
  }
}

TEST_F(Envelope, ExistingFileOfTheSameNameIsKeptOrSidestepped) {
  const std::string envelope = path("report.pdf.ksenc");
  spit(path("plain.txt"), "the report");
  ASSERT_TRUE(encryptEnvelope(base::Context(), path("plain.txt"), envelope, "report.pdf", kPassword));
  const std::string out = path("out");
  fs::create_directories(out);

  // A file under the sealed name that already holds the same bytes is reused, and its path is
  // returned.
  spit(out + "/report.pdf", "the report");
  auto same = decryptEnvelope(base::Context(), envelope, kPassword, out);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, out + "/report.pdf");

  // A different file under that name is left alone. The output goes to a name with the first eight
  // characters of the envelope path's taskID inserted before the extension.
  spit(out + "/report.pdf", "another report");
  auto other = decryptEnvelope(base::Context(), envelope, kPassword, out);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, out + "/report (" + taskID(envelope).substr(0, 8) + ").pdf");
  EXPECT_EQ(slurp(*other), "the report");
  EXPECT_EQ(slurp(out + "/report.pdf"), "another report");
  EXPECT_TRUE(leftovers(out).empty());
}

// Each download of a changed envelope into the same folder: the sealed name,
// then the name tagged with the envelope, which a later identical opening
// finds again; a different file under both names is refused by its name.
TEST_F(Envelope, OpeningAgainIntoTheSameFolderFindsTheTaggedFile) {
  const std::string envelope = path("enc1.zip.ksenc");
  const std::string out = path("out");
  fs::create_directories(out);
  // The tagged name is the stem, a space, the first eight characters of taskID of the envelope
  // path in parentheses, then the extension.
  const std::string tagged = out + "/enc1 (" + taskID(envelope).substr(0, 8) + ").zip";

  spit(path("plain.txt"), "first");
  ASSERT_TRUE(encryptEnvelope(base::Context(), path("plain.txt"), envelope, "enc1.zip", kPassword));
  auto first = decryptEnvelope(base::Context(), envelope, kPassword, out);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, out + "/enc1.zip");
  spit(out + "/enc1.zip", "changed by the user");

  // Rounds 2 and 3 show that the tagged file, once it holds the sealed bytes, is found again and
  // returned instead of a third name being made.
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto again = decryptEnvelope(base::Context(), envelope, kPassword, out);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, tagged);
    EXPECT_EQ(slurp(tagged), "first");
  }

  // When both names hold other bytes, opening refuses, names the tagged path and leaves both files
  // as they were.
  spit(tagged, "changed as well");
  auto refused = decryptEnvelope(base::Context(), envelope, kPassword, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "目标文件已存在且内容不同，请选择另一个名称：" + tagged);
  EXPECT_EQ(slurp(tagged), "changed as well");
  EXPECT_EQ(slurp(out + "/enc1.zip"), "changed by the user");
  EXPECT_TRUE(leftovers(out).empty());
}

// Sealing and opening look at the free space first, as a download does,
// instead of writing until the disk is full.
TEST_F(Envelope, TooLittleSpaceIsRefusedBeforeWriting) {
  const std::string small = path("small");
  fs::create_directories(small);
  // Mounting a 2 MiB tmpfs needs privileges; without them the test is skipped rather than failed.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "this process may not mount a file system";
  }
  struct Unmount {
    std::string dir;
    // MNT_DETACH unmounts lazily, so the folder is released even if something still uses it.
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  // A 3 MiB plaintext can't fit in 2 MiB, so sealing into small and opening into small must both
  // be refused with the space message, and nothing may be written.
  spit(path("plain.txt"), pattern(3 * kEnvelopeChunkSize, 9));

  auto sealed = encryptEnvelope(base::Context(), path("plain.txt"), small + "/e.ksenc", "plain.txt", kPassword);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().message().starts_with("磁盘空间不足：加密需要 ")) << sealed.error().message();

  ASSERT_TRUE(encryptEnvelope(base::Context(), path("plain.txt"), path("e.ksenc"), "plain.txt", kPassword));
  auto opened = decryptEnvelope(base::Context(), path("e.ksenc"), kPassword, small);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("磁盘空间不足：下载需要 ")) << opened.error().message();
  EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(Envelope, SealedNameIsMadeSafe) {
  spit(path("plain.txt"), "x");
  // A sealed name with separators and parent parts is flattened into one file name inside the
  // output folder: "../up/con.txt" becomes "_.._up_con.txt".
  ASSERT_TRUE(encryptEnvelope(base::Context(), path("plain.txt"), path("e.ksenc"), "../up/con.txt", kPassword));
  auto opened = decryptEnvelope(base::Context(), path("e.ksenc"), kPassword, path("out"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, path("out") + "/_.._up_con.txt");
}

TEST_F(Envelope, SourceChangingWhileSealingLeavesNothing) {
  spit(path("plain.txt"), pattern(3 * kEnvelopeChunkSize, 1));
  const std::string envelope = path("cache/e.ksenc");
  // When progress reports exactly one chunk done, four bytes are appended to the source, and
  // sealing must notice the change.
  auto grow = [&](int64_t done, int64_t) {
    if (done == kEnvelopeChunkSize) std::ofstream(path("plain.txt"), std::ios::app) << "more";
  };
  auto st = encryptEnvelope(base::Context(), path("plain.txt"), envelope, "plain.txt", kPassword, grow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "加密时源文件发生变化，请重试");
  // The failed seal leaves neither the envelope nor a temporary file. The cache folder it created
  // stays, with mode 0700.
  EXPECT_FALSE(fs::exists(envelope));
  EXPECT_TRUE(leftovers(path("cache")).empty());
  struct stat dir {};
  ASSERT_EQ(::stat(path("cache").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(Envelope, CancelledWorkLeavesNoTemporaryFile) {
  const std::string envelope = path("e.ksenc");
  seal(pattern(3 * kEnvelopeChunkSize, 2), envelope);
  base::Context ctx;
  // The callback cancels on its first call, so opening stops once progress is first reported and
  // returns a cancellation error.
  auto cancelAtFirstChunk = [&](int64_t, int64_t) { ctx.cancel(); };
  auto opened = decryptEnvelope(ctx, envelope, kPassword, path("out"), cancelAtFirstChunk);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().cancelled());
  EXPECT_TRUE(leftovers(path("out")).empty());

  base::Context ctx2;
  // Sealing cancelled the same way leaves no envelope and no temporary file.
  auto st = encryptEnvelope(ctx2, path("plain.txt"), path("e2.ksenc"), "plain.txt", kPassword,
                            [&](int64_t, int64_t) { ctx2.cancel(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled());
  EXPECT_FALSE(fs::exists(path("e2.ksenc")));
  EXPECT_TRUE(leftovers(home.root()).empty());
}

// .ksenc is appended only when the name doesn't already end with it, so applying this again never
// lengthens a name.
TEST(EnvelopeUploadName, KsencOnce) {
  EXPECT_EQ(envelopeUploadName("notes.ksenc"), "notes.ksenc");
  EXPECT_EQ(envelopeUploadName("notes.txt"), "notes.txt.ksenc");
  EXPECT_EQ(envelopeUploadName("a.ksenc.ksenc"), "a.ksenc.ksenc");
}
