/*
 * Drives the multipart upload API end to end: prepare a session, send parts through the relay or
 * through signed storage addresses, complete with the part ETags and a whole-file checksum, then
 * read the file back from /d/. Session holds the id, token and part size from prepare's answer,
 * and putPart, partList, complete and sendAll build the matching requests from it, so calls follow
 * prepare, then parts, then complete. Other tests cover the config answer, refusal codes, size
 * limits, part-size bounds, expiring direct addresses, pending verification, per-account reuse,
 * thumbnails and a completion whose object cannot be placed.
 */
#include <fstream>

#include "harness.h"

namespace kestil::devserver::test {
namespace {

// raw keeps the whole prepare answer for tests that check fields beyond the other three.
struct Session {
  std::string id, token;
  int64_t partSize = 0;
  json raw;
};

// An empty key sends no API key, so the upload is anonymous; source becomes sourceChecksum.
Session prepare(DevServer& s, const std::string& data, const std::string& key = "", const std::string& source = "") {
  httplib::Headers h;
  if (!key.empty()) h.emplace("X-API-Key", key);
  json req{{"filename", "f.bin"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", data.size()},
           {"contentType", "application/octet-stream"}, {"mode", "multipart"}, {"sourceChecksum", source},
           {"preferredPartSize", 10485760}};
  auto r = s.api()->Post("/api/upload/prepare", h, req.dump(), "application/json");
  EXPECT_TRUE(r && (r->status == 201 || r->status == 200)) << (r ? r->body : "");
  json j = body(r);
  // value() falls back to empty strings and 0, so a failed prepare gives an empty Session instead
  // of throwing.
  return {j.value("id", ""), j.value("uploadToken", ""), j.value("partSize", int64_t(0)), j};
}

httplib::Result putPart(DevServer& s, const Session& ss, int n, const std::string& bytes, std::string sum = "") {
  // By default the Upload-Checksum matches the bytes sent.
  if (sum.empty()) sum = checksum(bytes);
  return s.api()->Put("/api/upload/part/" + ss.id + "/" + std::to_string(n),
                      {{"Upload-Token", ss.token}, {"Upload-Checksum", sum}}, bytes, "application/octet-stream");
}

json partList(const std::vector<std::string>& etags) {
  json list = json::array();
  // Part numbers start at 1: etags[0] becomes part 1.
  for (size_t i = 0; i < etags.size(); ++i) list.push_back(json{{"partNumber", i + 1}, {"etag", etags[i]}});
  return list;
}

// progress fills verificationProgress; tests that do not look at pending verification pass false.
httplib::Result complete(DevServer& s, const Session& ss, const std::string& sum, const json& parts, bool progress = true) {
  json req{{"id", ss.id}, {"checksum", sum}, {"parts", parts}, {"verificationProgress", progress}};
  return s.api()->Post("/api/upload/complete", {{"Upload-Token", ss.token}}, req.dump(), "application/json");
}

// Sends every part through the relay and returns their ETags as received.
std::vector<std::string> sendAll(DevServer& s, const Session& ss, const std::string& data) {
  std::vector<std::string> etags;
  // Part n covers bytes [off, off + partSize); 2500 bytes at 1000 give parts of 1000, 1000 and
  // 500.
  for (int64_t off = 0, n = 1; off < static_cast<int64_t>(data.size()); off += ss.partSize, ++n) {
    auto r = putPart(s, ss, static_cast<int>(n), data.substr(off, ss.partSize));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
    // A failed request still pushes an empty ETag so positions stay aligned with part numbers.
    etags.push_back(r ? r->get_header_value("ETag") : "");
  }
  return etags;
}

TEST(Upload, ConfigReportsSwitchableCapabilities) {
  DevServer s;
  json j = body(s.api()->Get("/api/upload/config?filename=a+b.txt&size=12"));
  EXPECT_EQ(j["multipartReadPipeline"], (json{{"supported", true}, {"requiresSourceChecksum", false}}));
  EXPECT_EQ(j["sharingPolicy"], (json{{"anonymousHours", 24}, {"registeredHours", 168}}));
  EXPECT_EQ(j["shareNotifications"]["supported"], true);
  // null removes requiresSourceChecksum from the config answer instead of setting it.
  ASSERT_EQ(s.server().setFlags(json{{"requiresSourceChecksum", nullptr}, {"shareNotifications", false}}), "");
  j = body(s.api()->Get("/api/upload/config"));
  EXPECT_FALSE(j["multipartReadPipeline"].contains("requiresSourceChecksum"));
  EXPECT_EQ(j["shareNotifications"]["supported"], false);
  // Unknown flag names are refused.
  EXPECT_NE(s.server().setFlags(json{{"noSuchFlag", true}}), "");
  EXPECT_EQ(s.api()->Get("/api/upload/config?size=-1")->status, 400);
}

TEST(Upload, RelayPartsCompleteAndDownloadTheSameBytes) {
  DevServer s;
  ASSERT_EQ(s.server().setFlags(json{{"partSize", 1000}}), "");
  const std::string data = pattern(2500);
  Session ss = prepare(s, data);
  // 2500 bytes at 1000 make three parts, the last expecting 500.
  ASSERT_EQ(ss.partSize, 1000);
  ASSERT_EQ(ss.raw["parts"].size(), 3u);
  EXPECT_EQ(ss.raw["parts"][2]["expectedSize"], 500);
  // A relay part goes to the API base plus /api/upload/part/<id>/<n>.
  EXPECT_EQ(ss.raw["parts"][0]["uploadUrl"], s.ends().apiURL + "/api/upload/part/" + ss.id + "/1");
  EXPECT_EQ(ss.raw["mode"], "multipart");
  EXPECT_EQ(ss.raw["directUpload"], true);

  auto etags = sendAll(s, ss, data);
  json st = body(s.api()->Get("/api/upload/status/" + ss.id, {{"Upload-Token", ss.token}}));
  EXPECT_EQ(st["parts"][1]["completed"], true);
  // The status answer does not repeat the upload token.
  EXPECT_FALSE(st.contains("uploadToken"));

  auto r = complete(s, ss, checksum(data), partList(etags));
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  EXPECT_EQ(body(r)["status"], "done");
  // Without verificationPendingPolls set, the first completion is already verified.
  EXPECT_EQ(body(r)["verificationPending"], false);
  r = s.api()->Get("/d/" + ss.id);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data);
  st = body(s.api()->Get("/api/upload/status/" + ss.id, {{"Upload-Token", ss.token}}));
  EXPECT_EQ(st["status"], "done");
}

TEST(Upload, RefusesWhatDoesNotMatch) {
  DevServer s;
  ASSERT_EQ(s.server().setFlags(json{{"partSize", 1000}}), "");
  const std::string data = pattern(1500);
  Session ss = prepare(s, data);
  // p1 is the correct first part; each case breaks one thing about sending it.
  const std::string p1 = data.substr(0, 1000);
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"no token", {{"Upload-Checksum", checksum(p1)}}, "/1", p1, 401, "upload_token_required"},
      {"wrong token", {{"Upload-Token", "x"}, {"Upload-Checksum", checksum(p1)}}, "/1", p1, 403, "invalid_upload_token"},
      {"no checksum", {{"Upload-Token", ss.token}}, "/1", p1, 400, "checksum_required"},
      {"bad checksum text", {{"Upload-Token", ss.token}, {"Upload-Checksum", "md5 abc"}}, "/1", p1, 400, "invalid_checksum"},
      {"other bytes", {{"Upload-Token", ss.token}, {"Upload-Checksum", checksum(p1)}}, "/1", pattern(1000, 9), 400, "checksum_mismatch"},
      {"short body", {{"Upload-Token", ss.token}, {"Upload-Checksum", checksum(p1)}}, "/1", p1.substr(0, 999), 400, "part_size_mismatch"},
      {"part 0", {{"Upload-Token", ss.token}, {"Upload-Checksum", checksum(p1)}}, "/0", p1, 400, "invalid_part_number"},
      {"part 3", {{"Upload-Token", ss.token}, {"Upload-Checksum", checksum(p1)}}, "/3", p1, 400, "invalid_part_number"},
  };
  // Every refusal carries both a code and a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.api()->Put("/api/upload/part/" + ss.id + c.path, c.headers, c.body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(body(r)["code"], c.code);
    EXPECT_TRUE(body(r).contains("message"));
  }
  // Completion checks the part list and then the whole-file checksum.
  auto r1 = putPart(s, ss, 1, p1);
  std::string e1 = r1->get_header_value("ETag");
  // Listing one of two parts gives part_count_mismatch; listing a part not yet stored gives
  // part_missing.
  EXPECT_EQ(body(complete(s, ss, checksum(data), partList({e1})))["code"], "part_count_mismatch");
  EXPECT_EQ(body(complete(s, ss, checksum(data), partList({e1, "x"})))["code"], "part_missing");
  auto r2 = putPart(s, ss, 2, data.substr(1000));
  // With both parts stored, a wrong ETag gives etag_mismatch.
  EXPECT_EQ(body(complete(s, ss, checksum(data), partList({e1, "\"bogus\""})))["code"], "etag_mismatch");
  // Right parts with the wrong whole-file checksum give 422.
  auto bad = complete(s, ss, checksum("other"), partList({e1, r2->get_header_value("ETag")}));
  EXPECT_EQ(bad->status, 422);
  EXPECT_EQ(body(bad)["code"], "checksum_mismatch");
  // The parts stay, so a corrected completion succeeds.
  auto ok = complete(s, ss, checksum(data), partList({e1, r2->get_header_value("ETag")}));
  EXPECT_EQ(body(ok)["status"], "done");
}

TEST(Upload, PrepareValidatesAndAppliesLimits) {
  DevServer s;
  // Anonymous uploads may reach 1000 bytes, those with an API key 2000.
  ASSERT_EQ(s.server().setFlags(json{{"anonymousMaxFileSize", 1000}, {"registeredMaxFileSize", 2000}}), "");
  json good{{"filename", "a.txt"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", 10},
            {"contentType", "text/plain"}, {"mode", "multipart"}, {"sourceChecksum", ""},
            {"preferredPartSize", 10485760}};
  struct Case {
    const char* name;
    json patch;
    int status;
  } cases[] = {
      {"fine", json::object(), 201},
      {"mode", {{"mode", "single"}}, 400},
      {"empty", {{"size", 0}}, 400},
      {"slash in name", {{"filename", "a/b"}}, 400},
      {"encryption tag", {{"clientEncryption", "rot13"}}, 400},
      {"checksum text", {{"sourceChecksum", "sha256 AAAA"}}, 400},
      {"past expiry", {{"expiresAt", "2001-01-01T00:00:00Z"}}, 400},
      {"expiry beyond policy", {{"expiresAt", "2999-01-01T00:00:00Z"}}, 400},
      {"size type", {{"size", "10"}}, 400},
      {"anonymous limit", {{"size", 1001}}, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json req = good;
    // update() lays the patch over the good request, so each case differs in one field.
    req.update(c.patch);
    // No API key, so the anonymous limit applies.
    auto r = s.api()->Post("/api/upload/prepare", req.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  json req = good;
  req["size"] = 1001;
  auto r = s.api()->Post("/api/upload/prepare", req.dump(), "application/json");
  // The anonymous refusal names both limits; the one for the key holder at 2001 bytes names only
  // its own.
  EXPECT_EQ(body(r)["message"],
            "文件大小超出限制：当前 1001.0 B，最多允许 1000.0 B。注册/登录后可上传更大的文件，单文件最多 2.0 KB。"
            "请点击“登录”或输入“注册”。");
  std::string key = s.apiKey();
  r = s.api()->Post("/api/upload/prepare", {{"X-API-Key", key}}, req.dump(), "application/json");
  EXPECT_EQ(r->status, 201);
  req["size"] = 2001;
  r = s.api()->Post("/api/upload/prepare", {{"X-API-Key", key}}, req.dump(), "application/json");
  EXPECT_EQ(body(r)["message"], "文件大小超出限制：当前 2.0 KB，最多允许 2.0 KB。");
  // An unknown API key gets 401 rather than anonymous treatment.
  r = s.api()->Post("/api/upload/prepare", {{"X-API-Key", "ksk_nope"}}, good.dump(), "application/json");
  EXPECT_EQ(r->status, 401);
  // A server that wants the checksum up front says so.
  ASSERT_EQ(s.server().setFlags(json{{"requiresSourceChecksum", true}}), "");
  r = s.api()->Post("/api/upload/prepare", good.dump(), "application/json");
  // With the flag on, the empty sourceChecksum of the good request is refused.
  EXPECT_EQ(body(r)["code"], "source_checksum_required");
}

TEST(Upload, PartSizeFollowsThePreferredSizeWithinBounds) {
  DevServer s;
  // 10485760 is kept, 0 falls back to it, 1 is raised to 1048576 and 67108864 is kept.
  for (auto [preferred, expected] : std::vector<std::pair<int64_t, int64_t>>{
           {10485760, 10485760}, {0, 10485760}, {1, 1048576}, {67108864, 67108864}}) {
    SCOPED_TRACE(preferred);
    json req{{"filename", "a"}, {"expiresAt", ""}, {"clientEncryption", ""}, {"size", 100000000},
             {"contentType", "application/octet-stream"}, {"mode", "multipart"}, {"sourceChecksum", ""},
             {"preferredPartSize", preferred}};
    json j = body(s.api()->Post("/api/upload/prepare", req.dump(), "application/json"));
    EXPECT_EQ(j["partSize"], expected);
    // Ceiling division: 100000000 bytes at 1048576 give 96 parts, the last one short.
    EXPECT_EQ(j["parts"].size(), static_cast<size_t>((100000000 + expected - 1) / expected));
  }
}

TEST(Upload, DirectPartsGoThroughSignedStorageAddresses) {
  DevServer s;
  ASSERT_EQ(s.server().setFlags(json{{"partSize", 1000}}), "");
  const std::string data = pattern(1800, 3);
  Session ss = prepare(s, data);
  std::vector<std::string> etags;
  for (int n = 1; n <= 2; ++n) {
    std::string part = data.substr((n - 1) * 1000, 1000);
    // Content-MD5 is the base64 of the raw MD5 digest.
    std::string md5 = crypto::base64(crypto::md5(part));
    std::string path = "/api/upload/direct/" + ss.id + "/parts/" + std::to_string(n);
    // Asks for a signed storage address for part n; the answer gives Origin, URL and the headers
    // to send.
    auto r = s.api()->Post(path, {{"Upload-Token", ss.token}},
                           json{{"checksum", checksum(part)}, {"md5", md5}}.dump(), "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    json d = body(r);
    EXPECT_EQ(d["Origin"], s.ends().storageURL);
    EXPECT_EQ(d["Headers"]["Content-MD5"], md5);
    std::string url = d["URL"];
    ASSERT_EQ(url.rfind(s.ends().storageURL + "/", 0), 0u);
    // Cutting off the storage base leaves the path to PUT through the storage client.
    std::string target = url.substr(s.ends().storageURL.size());
    // Storage checks the digest it was promised before it keeps anything.
    auto bad = s.storage()->Put(target, {{"Content-MD5", crypto::base64(crypto::md5("x"))}}, part,
                                "application/octet-stream");
    EXPECT_EQ(bad->status, 400);
    // One extra character on the signed path fails its check with 403.
    auto forged = s.storage()->Put(target + "0", {{"Content-MD5", md5}}, part, "application/octet-stream");
    EXPECT_EQ(forged->status, 403);
    auto put = s.storage()->Put(target, {{"Content-MD5", md5}}, part, "application/octet-stream");
    ASSERT_EQ(put->status, 200) << put->body;
    // Storage answers with the quoted hex MD5 of the part.
    EXPECT_EQ(put->get_header_value("ETag"), "\"" + crypto::hex(crypto::md5(part)) + "\"");
    // Storing the bytes is not enough; this call registers the part, and its ETag goes into the
    // part list.
    auto done = s.api()->Post(path + "/complete", {{"Upload-Token", ss.token}},
                              json{{"checksum", checksum(part)}}.dump(), "application/json");
    ASSERT_EQ(done->status, 200) << done->body;
    etags.push_back(body(done)["ETag"]);
  }
  // Asking again for a stored part says so instead of handing out an address.
  std::string p1 = data.substr(0, 1000);
  json again = body(s.api()->Post("/api/upload/direct/" + ss.id + "/parts/1", {{"Upload-Token", ss.token}},
                                  json{{"checksum", checksum(p1)}, {"md5", crypto::base64(crypto::md5(p1))}}.dump(),
                                  "application/json"));
  // A stored part gets Completed true instead of a new address.
  EXPECT_EQ(again["Completed"], true);
  auto r = complete(s, ss, checksum(data), partList(etags), false);
  EXPECT_EQ(body(r)["status"], "done");
  EXPECT_EQ(s.api()->Get("/d/" + ss.id)->body, data);
}

TEST(Upload, DirectAddressesExpireAndCanBeSwitchedOff) {
  DevServer s;
  const std::string data = "hello direct";
  Session ss = prepare(s, data);
  // A lifetime of 0 makes the address expire at once, so storage refuses it with code expired.
  ASSERT_EQ(s.server().setFlags(json{{"directURLTTLSeconds", 0}}), "");
  std::string md5 = crypto::base64(crypto::md5(data));
  json d = body(s.api()->Post("/api/upload/direct/" + ss.id + "/parts/1", {{"Upload-Token", ss.token}},
                              json{{"checksum", checksum(data)}, {"md5", md5}}.dump(), "application/json"));
  std::string target = d["URL"].get<std::string>().substr(s.ends().storageURL.size());
  auto r = s.storage()->Put(target, {{"Content-MD5", md5}}, data, "application/octet-stream");
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body(r)["code"], "expired");
  // With directUpload off the direct route answers 404.
  ASSERT_EQ(s.server().setFlags(json{{"directUpload", false}}), "");
  r = s.api()->Post("/api/upload/direct/" + ss.id + "/parts/1", {{"Upload-Token", ss.token}},
                    json{{"checksum", checksum(data)}, {"md5", md5}}.dump(), "application/json");
  EXPECT_EQ(r->status, 404);
}

TEST(Upload, VerificationIsPendingForTheFirstPolls) {
  DevServer s;
  ASSERT_EQ(s.server().setFlags(json{{"verificationPendingPolls", 2}}), "");
  const std::string data = pattern(100);
  Session ss = prepare(s, data);
  auto etags = sendAll(s, ss, data);
  std::vector<bool> pending;
  // Each complete call counts as a poll: the first two stay pending and the third does not.
  for (int i = 0; i < 3; ++i) pending.push_back(body(complete(s, ss, checksum(data), partList(etags)))["verificationPending"]);
  EXPECT_EQ(pending, (std::vector<bool>{true, true, false}));
}

TEST(Upload, SameContentForTheAccountIsReused) {
  DevServer s;
  std::string key = s.apiKey();
  const std::string data = pattern(3000, 5);
  // With an API key and the source checksum, a second prepare of the same bytes is finished at
  // once.
  Session first = prepare(s, data, key, checksum(data));
  auto etags = sendAll(s, first, data);
  ASSERT_EQ(body(complete(s, first, checksum(data), partList(etags)))["status"], "done");
  Session again = prepare(s, data, key, checksum(data));
  EXPECT_EQ(again.raw["status"], "done");
  EXPECT_EQ(again.raw["reused"], true);
  // The reused upload gets its own ID and download URL.
  EXPECT_EQ(again.raw["downloadUrl"], s.ends().apiURL + "/d/" + again.id);
  EXPECT_EQ(s.api()->Get("/d/" + again.id)->body, data);
  // Anonymous uploads never learn what others stored.
  Session anon = prepare(s, data, "", checksum(data));
  // Without a key the same checksum starts a fresh upload.
  EXPECT_EQ(anon.raw["status"], "uploading");
}

TEST(Upload, PreviewNeedsTheTokenAndAJPEG) {
  DevServer s;
  const std::string data = pattern(10);
  Session ss = prepare(s, data);
  auto etags = sendAll(s, ss, data);
  complete(s, ss, checksum(data), partList(etags), false);
  // The four lead bytes are the JPEG start marker; the "GIF89a" body below lacks them.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest";
  // Checked in turn: the token (403), the content type (415), the bytes (400); only then is the
  // preview stored (204).
  EXPECT_EQ(s.api()->Put("/api/upload/thumbnail/" + ss.id, {{"Upload-Token", "no"}}, jpeg, "image/jpeg")->status, 403);
  EXPECT_EQ(s.api()->Put("/api/upload/thumbnail/" + ss.id, {{"Upload-Token", ss.token}}, jpeg, "image/png")->status, 415);
  EXPECT_EQ(s.api()->Put("/api/upload/thumbnail/" + ss.id, {{"Upload-Token", ss.token}}, "GIF89a", "image/jpeg")->status, 400);
  EXPECT_EQ(s.api()->Put("/api/upload/thumbnail/" + ss.id, {{"Upload-Token", ss.token}}, jpeg, "image/jpeg")->status, 204);
  EXPECT_EQ(body(s.api()->Get("/_test/files/" + ss.id))["hasThumbnail"], true);
}

}  // namespace
}  // namespace kestil::devserver::test

namespace kestil::devserver::test {
namespace {

TEST(Upload, AnObjectThatCannotBePlacedLeavesTheUploadOpen) {
  DevServer s;
  const std::string data = pattern(3000, 7);
  Session ss = prepare(s, data);
  auto etags = sendAll(s, ss, data);
  // A file where the object folder should be makes every move into it fail.
  fs::remove_all(s.dir() / "objects");
  { std::ofstream(s.dir() / "objects") << "in the way"; }
  // Placing the object fails, so completion answers 422.
  auto r = complete(s, ss, checksum(data), partList(etags), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  json st = body(s.api()->Get("/api/upload/status/" + ss.id, {{"Upload-Token", ss.token}}));
  // The session stays open instead of being marked done.
  EXPECT_EQ(st["status"], "uploading");
  // /d/ answers 202 while the file is not done.
  EXPECT_EQ(s.api()->Get("/d/" + ss.id)->status, 202);
  // Once the folder is back, the same parts complete.
  fs::remove(s.dir() / "objects");
  // With the folder back, the same stored parts and ETags complete.
  fs::create_directories(s.dir() / "objects");
  r = complete(s, ss, checksum(data), partList(etags), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["status"], "done") << r->body;
  EXPECT_EQ(s.api()->Get("/d/" + ss.id)->body, data);
}

}  // namespace
}  // namespace kestil::devserver::test
