/*
 * Table tests for how a download reads its inputs: making a server-given name into a file name fit
 * to create, reading the sha-256 member of a digest header, accepting a link or bare file ID,
 * taking a name from Content-Disposition, and the chunk arithmetic. Each table runs its rows under
 * SCOPED_TRACE, so a failure names its input. All functions are called directly, with no files or
 * network.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "client/download/download.h"

using namespace kestil;
using namespace kestil::client;

// Device names such as CON, NUL, COM1 to COM9 and LPT1 to LPT9, with any extension, gain a leading
// underscore, while COM10 and console pass. Separators, reserved characters and control characters
// become underscores, and a leading dot, even after spaces, is prefixed. Trailing dots and spaces
// and ideographic spaces are trimmed. A name left empty or only dots becomes download.bin.
TEST(SafeFilename, Table) {
  // 216 letters plus ".txt" is 220 bytes and is kept whole; 217 letters give 221 bytes, which is
  // refused and replaced by download.bin.
  const std::string n220 = std::string(216, 'a') + ".txt";
  const std::string n221 = std::string(217, 'a') + ".txt";
  struct Row {
    std::string in, out;
  } rows[] = {
      {"report.pdf", "report.pdf"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"COM1.log", "_COM1.log"},
      {"lpt9", "_lpt9"},
      {"COM10.log", "COM10.log"},
      {"console.txt", "console.txt"},
      {"a<b>c", "a_b_c"},
      {"x:y\"z|w?v*u", "x_y_z_w_v_u"},
      {"../../etc/passwd", "_.._.._etc_passwd"},
      {"..\\..\\boot.ini", "_.._.._boot.ini"},
      // Hidden names are never placed: some are read by the shell at start-up.
      {".bash_aliases", "_.bash_aliases"},
      {" .profile", "_.profile"},
      {"a.bashrc", "a.bashrc"},
      {"tab\there\n", "tab_here_"},
      {"del\x7f.txt", "del_.txt"},
      {"name. . .", "name"},
      {"  spaced  ", "spaced"},
      {"\u3000wide\u3000", "wide"},
      {"", "download.bin"},
      {".", "download.bin"},
      {"..", "download.bin"},
      {"...", "download.bin"},
      {" . ", "download.bin"},
      {n220, n220},
      {n221, "download.bin"},
      {"报告.docx", "报告.docx"},
      // Controls nobody sees are dropped: C1 (CSI, NEL) and bidi controls,
      // which would show "photo\u202egpj.exe" as "photoexe.jpg".
      {"a\u009b31m.txt", "a31m.txt"},
      {"next\u0085line.txt", "nextline.txt"},
      {"photo\u202egpj.exe", "photogpj.exe"},
      {"\u2066x\u2067y\u2068z\u2069.txt", "xyz.txt"},
      {"\u200e\u200f\u202a\u202b\u202c\u202d\u061c", "download.bin"},
      {"\u202e.bashrc", "_.bashrc"},
      {"\u202eCON", "_CON"},
      // Line separators break a name like a newline does.
      {"a\u2028b\u2029c", "a_b_c"},
  };
  EXPECT_EQ(n220.size(), 220u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(safeFilename(r.in), r.out);
  }
}

TEST(DigestHeader, Table) {
  const std::string hex = base::hexEncode(base::bytesOf(base::sha256("hello")));
  const std::string b64 = base::base64Encode(base::bytesOf(base::sha256("hello")));
  // 31 bytes is one short of a sha-256 digest; the 64-byte value only stands in as another
  // algorithm's member.
  const std::string b64of31 = base::base64Encode(std::string(31, 'x'));
  const std::string sha512 = base::base64Encode(std::string(64, 'y'));
  struct Row {
    std::string in, out;
  } rows[] = {
      {"sha-256=:" + b64 + ":", hex},
      {"  sha-256=:" + b64 + ":  ", hex},
      {"sha-512=:" + sha512 + ":, sha-256=:" + b64 + ":", hex},
      {"sha-256=:" + b64of31 + ":", ""},
      {"SHA-256=:" + b64 + ":", ""},
      {"sha-256=" + b64, ""},
      {"sha-256=:" + b64, ""},
      {"sha-256=:not base64!:", ""},
      {"sha-256=::", ""},
      {"", ""},
      {"sha-256=:" + b64of31 + ":,sha-256=:" + b64 + ":", hex},
  };
  // Only a lower-case sha-256 member whose base64, wrapped in colons, decodes to exactly 32 bytes
  // gives the hex digest. Anything else gives an empty string. The list is scanned member by
  // member, so another algorithm or a bad earlier sha-256 doesn't hide a good one after it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(digestHeader(r.in), r.out);
  }
}

TEST(DownloadLinkForms, Table) {
  const std::string server = "https://files.example";
  // A bare ID of 6 to 64 characters becomes the server plus /d/ plus the ID. Five or 65
  // characters, or a space, are refused. IDs may hold letters, digits, underscore and hyphen.
  const std::string id64(64, 'a');
  struct Row {
    std::string in;
    bool ok;
    DownloadLink::Kind kind;
    std::string url, id;
  } rows[] = {
      {"abc123", true, DownloadLink::Kind::File, server + "/d/abc123", "abc123"},
      {id64, true, DownloadLink::Kind::File, server + "/d/" + id64, id64},
      {"abc12", false},
      {id64 + "a", false},
      {" abc123", false},
      {"abc 123", false},
      {"https://h.example/d/abc_-9Z", true, DownloadLink::Kind::File, "https://h.example/d/abc_-9Z", "abc_-9Z"},
      {"HTTP://h.example:8080/d/abcdef", true, DownloadLink::Kind::File, "HTTP://h.example:8080/d/abcdef", "abcdef"},
      {"https://h.example/d/abcdef/", false},
      {"https://h.example/d/abcdef/more", false},
      {"https://h.example/d/abcdef?x=1", false},
      {"https://h.example/d/abcdef?", false},
      {"https://h.example/d/abcdef#frag", false},
      {"https://user@h.example/d/abcdef", false},
      {"ftp://h.example/d/abcdef", false},
      {"https://h.example/d/abc", false},
      {"https:///d/abcdef", false},
      {"https://h.example/sites/st_abcdef", true, DownloadLink::Kind::Folder, "https://h.example/sites/st_abcdef",
       "st_abcdef"},
      {"https://h.example/sites/st_abcdef/", true, DownloadLink::Kind::Folder, "https://h.example/sites/st_abcdef/",
       "st_abcdef"},
      {"https://h.example/sites/abcdef", false},
      {"https://h.example/sites/st_abc", false},
      {"https://h.example/sites/st_abcdef?x", false},
      {"kestil://download/abcdef", false},
  };
  // A /d/ link is kept as given, scheme case included, but nothing may follow the ID. A /sites/st_
  // link is a folder and may end in a slash. st_abc is too short, and other schemes, user info and
  // an empty host are refused.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = parseDownloadLink(r.in, server);
    // ASSERT keeps got.error() from being read on an accepted row and got-> from being read on a
    // refused one.
    ASSERT_EQ(got.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(got.error().message(), "请输入完整的 Kestil 下载链接或文件 ID");
      continue;
    }
    EXPECT_EQ(got->kind, r.kind);
    EXPECT_EQ(got->url, r.url);
    EXPECT_EQ(got->id, r.id);
  }
}

TEST(DispositionFilename, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"attachment; filename=\"a b.txt\"", "a b.txt"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; FILENAME=\"q\\\"x.txt\"", "q\"x.txt"},
      {"attachment; filename=\"__.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt", "报告.txt"},
      {"attachment; filename*=utf-8''a%20b", "a b"},
      {"attachment", ""},
      {"", ""},
      {"attachment; filename=\"open", ""},
      {"attachment; filename=a; filename=b", ""},
      {"attachment; filename", ""},
      {"attachment; filename=\"../x\"", "../x"},
  };
  // A UTF-8 filename* with percent escapes wins over a plain filename, and the parameter name
  // matches in any case. An unterminated quote, a repeated filename or a missing value give empty.
  // "../x" comes back unchanged: this function doesn't clean names.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(dispositionFilename(r.in), r.out);
  }
}

TEST(ChunkGeometry, EdgesOfTheEightMebibyteChunk) {
  // A file of kChunkSize + 1 bytes has two chunks, and the second is one byte long; zero bytes
  // make no chunk.
  EXPECT_EQ(chunkCount(0), 0);
  EXPECT_EQ(chunkCount(1), 1);
  EXPECT_EQ(chunkCount(kChunkSize), 1);
  EXPECT_EQ(chunkCount(kChunkSize + 1), 2);
  EXPECT_EQ(chunkLength(0, kChunkSize), kChunkSize);
  EXPECT_EQ(chunkLength(1, kChunkSize + 1), 1);
}

TEST(DownloadLinkForms, EscapedFileIDsAreDecodedBeforeTheyAreChecked) {
  struct Row {
    const char* link;
    const char* id;  // nullptr: refused
  } rows[] = {
      {"https://h.example/d/abc%2D123", "abc-123"},
      {"https://h.example/d/abc-123", "abc-123"},
      {"https://h.example/d/abc%2F123", nullptr},  // a slash once decoded
      {"https://h.example/d/ab%2", nullptr},       // not an escape at all
      {"https://h.example/d/abc%20123", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    auto got = parseDownloadLink(r.link, "https://h.example");
    // Escapes are decoded before the ID is checked. %2D becomes an allowed hyphen, while %2F and
    // %20 decode to a slash and a space and are refused. A trailing %2 isn't a complete escape.
    if (!r.id) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "请输入完整的 Kestil 下载链接或文件 ID");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->id, r.id);
    }
  }
}
