/*
 * Covers site uploads: prepare with a file list, complete by mapping each relative path to a
 * seeded file, then read the manifest for status and files. Two manifest hooks are tested:
 * manifestPreparingReads holds manifests in preparing for a set number of reads, and
 * manifestFirstPath overwrites the first entry's path; both refuse wrongly typed values. Prepare
 * is also checked against unsafe or repeated paths, empty entries and count or byte limits, with
 * post and readySite as shared helpers.
 */
#include "harness.h"

namespace kestil::devserver::test {
namespace {

// Posts j as JSON to the API origin with optional headers.
httplib::Result post(DevServer& s, const std::string& path, const json& j, httplib::Headers h = {}) {
  return s.api()->Post(path, h, j.dump(), "application/json");
}

TEST(Sites, PreparingUntilCompleteThenTheManifestListsEveryFile) {
  DevServer s;
  const std::string a = pattern(10, 1), b = pattern(20, 2);
  json files = json::array({json{{"contentType", "text/plain"}, {"path", "a.txt"}, {"size", 10}},
                            json{{"contentType", "image/png"}, {"path", "sub/b.png"}, {"size", 20}}});
  // An empty expiresAt lets the server choose; the answer still carries a nonempty expiry.
  auto r = post(s, "/api/site/prepare", {{"siteName", "Photos"}, {"files", files}, {"expiresAt", ""}});
  ASSERT_EQ(r->status, 201) << r->body;
  std::string siteId = body(r)["siteId"], token = body(r)["siteToken"];
  EXPECT_EQ(siteId.rfind("st_", 0), 0u);
  EXPECT_FALSE(body(r)["expiresAt"].get<std::string>().empty());
  // Before complete the manifest reads preparing.
  json m = body(s.api()->Get("/api/sites/" + siteId + "/manifest"));
  EXPECT_EQ(m["status"], "preparing");

  std::string idA = s.seed(a), idB = s.seed(b);
  json list = json::array({json{{"relativePath", "a.txt"}, {"fileId", idA}}, json{{"relativePath", "sub/b.png"}, {"fileId", idB}}});
  // A wrong site token is refused with 403 before any file is checked.
  EXPECT_EQ(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", "x"}, {"files", list}})->status, 403);
  // Pointing sub/b.png at the 10-byte file against its declared 20 bytes gives size_mismatch.
  json wrongSize = list;
  wrongSize[1]["fileId"] = idA;
  EXPECT_EQ(body(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", wrongSize}}))["code"],
            "size_mismatch");
  // Listing one of the two declared files gives file_count_mismatch.
  EXPECT_EQ(body(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", json::array({list[0]})}}))["code"],
            "file_count_mismatch");
  r = post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", list}});
  ASSERT_EQ(r->status, 200) << r->body;
  // siteUrl is the API base plus /sites/<id>/.
  EXPECT_EQ(body(r)["siteUrl"], s.ends().apiURL + "/sites/" + siteId + "/");

  m = body(s.api()->Get("/api/sites/" + siteId + "/manifest"));
  EXPECT_EQ(m["status"], "ready");
  EXPECT_FALSE(m["receiptToken"].get<std::string>().empty());
  ASSERT_EQ(m["files"].size(), 2u);
  EXPECT_EQ(m["files"][1]["path"], "sub/b.png");
  // Each entry links to its seeded file's /d/ path and carries that file's checksum and size.
  EXPECT_EQ(m["files"][1]["downloadUrl"], s.ends().apiURL + "/d/" + idB);
  EXPECT_EQ(m["files"][1]["checksum"], checksum(b));
  EXPECT_EQ(m["files"][1]["size"], 20);
  // Once ready, the site is served under its URL.
  EXPECT_EQ(s.api()->Get("/sites/" + siteId + "/")->status, 200);
  EXPECT_EQ(s.api()->Get("/api/sites/st_nosuchsite/manifest")->status, 404);
}

// Prepares and completes a site of two seeded files; returns its ID.
std::string readySite(DevServer& s) {
  // The declared sizes 10 and 20 match the seeded patterns, so complete succeeds.
  json files = json::array({json{{"contentType", "text/plain"}, {"path", "a.txt"}, {"size", 10}},
                            json{{"contentType", "text/plain"}, {"path", "sub/b.txt"}, {"size", 20}}});
  auto r = post(s, "/api/site/prepare", {{"siteName", "Docs"}, {"files", files}, {"expiresAt", ""}});
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(r->status, 201) << r->body;
  std::string siteId = body(r)["siteId"], token = body(r)["siteToken"];
  json list = json::array({json{{"relativePath", "a.txt"}, {"fileId", s.seed(pattern(10, 1))}},
                           json{{"relativePath", "sub/b.txt"}, {"fileId", s.seed(pattern(20, 2))}}});
  r = post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", list}});
  EXPECT_EQ(r->status, 200) << r->body;
  return siteId;
}

TEST(Sites, HeldManifestAnswersPreparingForTheSetNumberOfReadsThenReady) {
  DevServer s;
  const std::string siteId = readySite(s);
  const std::string manifest = "/api/sites/" + siteId + "/manifest";
  // Through HTTP, as an integration test from another process would set it.
  auto r = s.api()->Put("/_test/flags", json{{"manifestPreparingReads", 2}}.dump(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  // Each held read answers preparing with no files and counts the flag down by one.
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    json m = body(s.api()->Get(manifest));
    EXPECT_EQ(m["status"], "preparing");
    EXPECT_TRUE(m["files"].empty());
  }
  // Two reads bring the counter to 0, so the next read is ready.
  EXPECT_EQ(s.server().flags()["manifestPreparingReads"], 0);
  json m = body(s.api()->Get(manifest));
  EXPECT_EQ(m["status"], "ready");
  EXPECT_EQ(m["files"].size(), 2u);
  // Any site counts towards the held reads, also one unknown to the caller.
  ASSERT_EQ(s.server().setFlags(json{{"manifestPreparingReads", 1}}), "");
  EXPECT_EQ(body(s.api()->Get("/api/sites/" + readySite(s) + "/manifest"))["status"], "preparing");
  EXPECT_EQ(body(s.api()->Get(manifest))["status"], "ready");
}

TEST(Sites, ChosenFirstPathReplacesOnlyTheFirstEntryOfEveryManifest) {
  DevServer s;
  const std::string one = readySite(s), two = readySite(s);
  // Each path is returned verbatim, including a parent step that prepare itself refuses.
  for (const char* path : {"../escape.txt", "C:\\x.txt", "\\\\host\\share\\x", "."}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(s.server().setFlags(json{{"manifestFirstPath", path}}), "");
    // The override hits every site's manifest, not one site's.
    for (const auto& id : {one, two}) {
      json m = body(s.api()->Get("/api/sites/" + id + "/manifest"));
      ASSERT_EQ(m["files"].size(), 2u);
      EXPECT_EQ(m["files"][0]["path"], path);
      EXPECT_EQ(m["files"][1]["path"], "sub/b.txt");
      // Only the path changes; the first entry keeps its size and the second entry is untouched.
      EXPECT_EQ(m["files"][0]["size"], 10);
    }
  }
  // An empty string turns the override off.
  ASSERT_EQ(s.server().setFlags(json{{"manifestFirstPath", ""}}), "");
  EXPECT_EQ(body(s.api()->Get("/api/sites/" + one + "/manifest"))["files"][0]["path"], "a.txt");
}

TEST(Sites, ManifestHooksRefuseWrongTypes) {
  DevServer s;
  struct Case {
    const char* name;
    json flags;
  } cases[] = {
      {"reads as text", json{{"manifestPreparingReads", "2"}}},
      {"negative reads", json{{"manifestPreparingReads", -1}}},
      {"path as number", json{{"manifestFirstPath", 3}}},
      {"path as null", json{{"manifestFirstPath", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setFlags and the HTTP route refuse the same values.
    EXPECT_NE(s.server().setFlags(c.flags), "");
    EXPECT_EQ(s.api()->Put("/_test/flags", c.flags.dump(), "application/json")->status, 400);
  }
  // Refused values leave both flags at their defaults.
  EXPECT_EQ(s.server().flags()["manifestPreparingReads"], 0);
  EXPECT_EQ(s.server().flags()["manifestFirstPath"], "");
}

TEST(Sites, PrepareRefusesUnsafeOrOversizedFolders) {
  DevServer s;
  // With a 100-byte anonymous limit the "too large" case of 60 + 41 = 101 bytes is over by one.
  ASSERT_EQ(s.server().setFlags(json{{"anonymousMaxSiteBytes", 100}}), "");
  auto one = [](const std::string& path, int64_t size) {
    return json{{"contentType", "text/plain"}, {"path", path}, {"size", size}};
  };
  json many = json::array();
  // 301 one-byte entries, one over the 300-file count named in the message checked below.
  for (int i = 0; i < 301; ++i) many.push_back(one("f" + std::to_string(i), 1));
  struct Case {
    const char* name;
    json files;
    int status;
  } cases[] = {
      {"parent", json::array({one("../x", 1)}), 400},
      {"absolute", json::array({one("/etc/x", 1)}), 400},
      {"backslash", json::array({one("a\\b", 1)}), 400},
      {"dot segment", json::array({one("a/./b", 1)}), 400},
      {"twice", json::array({one("a", 1), one("a", 1)}), 400},
      {"empty file", json::array({one("a", 0)}), 400},
      {"no files", json::array(), 400},
      {"301 files", many, 413},
      {"too large", json::array({one("a", 60), one("b", 41)}), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(s, "/api/site/prepare", {{"siteName", "x"}, {"files", c.files}, {"expiresAt", ""}});
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  auto r = post(s, "/api/site/prepare", {{"siteName", "x"}, {"files", many}, {"expiresAt", ""}});
  // This list is over both the byte and the count limit, and the message reports the file count.
  EXPECT_EQ(body(r)["message"], "目录文件数量超出限制：当前 301 个文件，服务器最多允许 300 个文件。请拆分目录后重试。");
}

}  // namespace
}  // namespace kestil::devserver::test
