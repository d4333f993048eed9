/*
 * Checks how download links answer over HTTP against a seeded in-process server. The tests cover
 * the headers a HEAD probe returns, the Content-Disposition text, byte-range replies, and
 * passwords, client-side encryption markers, download limits and unfinished uploads. They also
 * check that direct storage addresses expire. Each request goes either to the API origin or, for
 * direct addresses, to the storage origin, and "target" turns a storage URL into the path the
 * storage client needs.
 */
#include "devserver/text_formats.h"
#include "harness.h"

namespace kestil::devserver::test {
namespace {

// Drops the storage origin prefix and keeps the path and query. The caller first checks that the
// URL begins with that origin, as the probe test does.
std::string target(const DevServer& s, const std::string& url) { return url.substr(s.ends().storageURL.size()); }

TEST(Download, ProbeCarriesEveryHeaderTheClientReads) {
  DevServer s;
  const std::string data = pattern(5000);
  // The seed query carries the file name percent-encoded, so the stored name holds non-ASCII bytes
  // and double quotes.
  std::string id = s.seed(data, "name=r%C3%A9sum%C3%A9%20%221%22.pdf&contentType=application/pdf");
  auto r = s.api()->Head("/d/" + id, {{"Kestil-Download-Mode", "direct"}});
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "5000");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  std::string etag = r->get_header_value("ETag");
  EXPECT_EQ(etag.front(), '"');
  // Repr-Digest carries the SHA-256 of the content in base64 between colons; the client can
  // compare it with its own digest.
  EXPECT_EQ(r->get_header_value("Repr-Digest"), "sha-256=:" + crypto::base64(crypto::sha256(data)) + ":");
  // The test client decodes percent escapes in header values, so the exact text
  // is checked on the helper below.
  EXPECT_TRUE(r->has_header("Content-Disposition"));
  EXPECT_FALSE(r->get_header_value("Kestil-Receipt-Token").empty());
  EXPECT_EQ(r->get_header_value("Kestil-Parallel-Ranges"), "true");
  EXPECT_FALSE(r->has_header("Kestil-Client-Encryption"));
  EXPECT_EQ(r->get_header_value("Kestil-Download-Mode"), "direct");
  EXPECT_EQ(r->get_header_value("Kestil-Storage-Origin"), s.ends().storageURL);
  std::string direct = r->get_header_value("Kestil-Direct-URL");
  ASSERT_EQ(direct.rfind(s.ends().storageURL + "/o/", 0), 0u);
  // Storage serves the same entity, ranged, under the same ETag.
  auto g = s.storage()->Get(target(s, direct), {{"Range", "bytes=10-19"}, {"If-Range", etag}});
  ASSERT_EQ(g->status, 206);
  EXPECT_EQ(g->body, data.substr(10, 10));
  EXPECT_EQ(g->get_header_value("Content-Range"), "bytes 10-19/5000");
  EXPECT_EQ(g->get_header_value("ETag"), etag);
  // Any change to the direct address makes storage refuse it with 403.
  EXPECT_EQ(s.storage()->Get(target(s, direct) + "x")->status, 403);
  // Without the direct request header, or with it switched off, the link is proxied.
  EXPECT_EQ(s.api()->Head("/d/" + id)->get_header_value("Kestil-Download-Mode"), "proxy");
  // Turning off both flags removes the direct URL and the parallel-ranges header, even when the
  // client asks for direct mode.
  ASSERT_EQ(s.server().setFlags(json{{"downloadDirect", false}, {"parallelRanges", false}}), "");
  r = s.api()->Head("/d/" + id, {{"Kestil-Download-Mode", "direct"}});
  EXPECT_EQ(r->get_header_value("Kestil-Download-Mode"), "proxy");
  EXPECT_FALSE(r->has_header("Kestil-Direct-URL"));
  EXPECT_FALSE(r->has_header("Kestil-Parallel-Ranges"));
  EXPECT_EQ(s.api()->Head("/d/nosuchfile")->status, 404);
}

TEST(Download, ContentDispositionNamesTheFile) {
  EXPECT_EQ(contentDisposition("a b.txt"), "attachment; filename=\"a b.txt\"");
  // In the plain filename parameter each non-ASCII character becomes "_" (each two-byte é gives
  // one), and quotes are backslash-escaped. The filename* parameter carries the exact UTF-8 bytes
  // percent-encoded.
  EXPECT_EQ(contentDisposition("r\xC3\xA9sum\xC3\xA9 \"1\".pdf"),
            "attachment; filename=\"r_sum_ \\\"1\\\".pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22.pdf");
}

TEST(Download, RangesAnswerExactlyOrRefuse) {
  DevServer s;
  const std::string data = pattern(1000, 2);
  std::string id = s.seed(data);
  std::string etag = s.api()->Head("/d/" + id)->get_header_value("ETag");
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string contentRange;
    std::string bytes;
  } cases[] = {
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"single last byte", {{"Range", "bytes=999-999"}}, 206, "bytes 999-999/1000", data.substr(999)},
      {"open end", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", data.substr(990)},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "bytes 997-999/1000", data.substr(997)},
      {"end past size", {{"Range", "bytes=900-5000"}}, 206, "bytes 900-999/1000", data.substr(900)},
      {"matching If-Range", {{"Range", "bytes=5-6"}, {"If-Range", etag}}, 206, "bytes 5-6/1000", data.substr(5, 2)},
      {"stale If-Range", {{"Range", "bytes=5-6"}, {"If-Range", "\"old\""}}, 200, "", data},
      {"beyond the end", {{"Range", "bytes=1000-1001"}}, 416, "bytes */1000", ""},
      {"no range", {}, 200, "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.api()->Get("/d/" + id, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    // A 416 reply is checked only for its status and Content-Range; its body and headers are not
    // compared.
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.bytes);
      EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.bytes.size()));
      EXPECT_EQ(r->get_header_value("ETag"), etag);
    }
  }
}

TEST(Download, PasswordsEncryptionLimitsAndUnfinishedUploads) {
  DevServer s;
  // Without the password header the reply is 401, and the encryption marker is withheld until the
  // right password is given.
  std::string id = s.seed("secret", "name=s.txt&password=pw1&clientEncryption=password-v1");
  auto r = s.api()->Head("/d/" + id);
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(r->has_header("Kestil-Client-Encryption"));
  EXPECT_EQ(s.api()->Head("/d/" + id, {{"X-Download-Password", "nope"}})->status, 401);
  r = s.api()->Get("/d/" + id, {{"X-Download-Password", "pw1"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Kestil-Client-Encryption"), "password-v1");
  EXPECT_EQ(r->body, "secret");

  // A counted link never declares parallel safety nor hands out storage
  // addresses, and each GET counts, ranged or not.
  std::string limited = s.seed("0123456789", "downloadLimit=2");
  r = s.api()->Head("/d/" + limited, {{"Kestil-Download-Mode", "direct"}});
  EXPECT_FALSE(r->has_header("Kestil-Parallel-Ranges"));
  EXPECT_FALSE(r->has_header("Kestil-Direct-URL"));
  // With a limit of 2, the ranged GET uses the first download and the full GET the second, so the
  // third GET gets 410.
  EXPECT_EQ(s.api()->Get("/d/" + limited, {{"Range", "bytes=0-1"}})->status, 206);
  EXPECT_EQ(s.api()->Get("/d/" + limited)->status, 200);
  EXPECT_EQ(s.api()->Get("/d/" + limited)->status, 410);

  // A file still being uploaded answers 202.
  json req{{"filename", "u.bin"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", 10},
           {"contentType", "application/octet-stream"}, {"mode", "multipart"}, {"sourceChecksum", ""},
           {"preferredPartSize", 10485760}};
  // Preparing a multipart upload without sending any parts leaves the file unfinished, so its link
  // answers 202.
  std::string uploading = body(s.api()->Post("/api/upload/prepare", req.dump(), "application/json"))["id"];
  EXPECT_EQ(s.api()->Head("/d/" + uploading)->status, 202);

  // A zero-byte file is still served, with 200 and Content-Length 0.
  std::string empty = s.seed("");
  r = s.api()->Get("/d/" + empty);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "0");
}

TEST(Download, ExpiredDirectAddressesAnswer403) {
  DevServer s;
  std::string id = s.seed(pattern(100));
  // A lifetime of zero seconds makes the direct address stale by the time it is used, so storage
  // answers 403 with code "expired".
  ASSERT_EQ(s.server().setFlags(json{{"directURLTTLSeconds", 0}}), "");
  std::string direct = s.api()->Head("/d/" + id, {{"Kestil-Download-Mode", "direct"}})->get_header_value("Kestil-Direct-URL");
  auto r = s.storage()->Get(target(s, direct), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body(r)["code"], "expired");
}

}  // namespace
}  // namespace kestil::devserver::test
