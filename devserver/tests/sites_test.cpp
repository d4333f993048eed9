#include "harness.h"

namespace kestil::devserver::test {
namespace {

httplib::Result post(DevServer& s, const std::string& path, const json& j, httplib::Headers h = {}) {
  return s.api()->Post(path, h, j.dump(), "application/json");
}

TEST(Sites, PreparingUntilCompleteThenTheManifestListsEveryFile) {
  DevServer s;
  const std::string a = pattern(10, 1), b = pattern(20, 2);
  json files = json::array({json{{"contentType", "text/plain"}, {"path", "a.txt"}, {"size", 10}},
                            json{{"contentType", "image/png"}, {"path", "sub/b.png"}, {"size", 20}}});
  auto r = post(s, "/api/site/prepare", {{"siteName", "Photos"}, {"files", files}, {"expiresAt", ""}});
  ASSERT_EQ(r->status, 201) << r->body;
  std::string siteId = body(r)["siteId"], token = body(r)["siteToken"];
  EXPECT_EQ(siteId.rfind("st_", 0), 0u);
  EXPECT_FALSE(body(r)["expiresAt"].get<std::string>().empty());
  json m = body(s.api()->Get("/api/sites/" + siteId + "/manifest"));
  EXPECT_EQ(m["status"], "preparing");

  std::string idA = s.seed(a), idB = s.seed(b);
  json list = json::array({json{{"relativePath", "a.txt"}, {"fileId", idA}}, json{{"relativePath", "sub/b.png"}, {"fileId", idB}}});
  EXPECT_EQ(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", "x"}, {"files", list}})->status, 403);
  json wrongSize = list;
  wrongSize[1]["fileId"] = idA;
  EXPECT_EQ(body(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", wrongSize}}))["code"],
            "size_mismatch");
  EXPECT_EQ(body(post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", json::array({list[0]})}}))["code"],
            "file_count_mismatch");
  r = post(s, "/api/site/complete", {{"siteId", siteId}, {"siteToken", token}, {"files", list}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body(r)["siteUrl"], s.ends().apiURL + "/sites/" + siteId + "/");

  m = body(s.api()->Get("/api/sites/" + siteId + "/manifest"));
  EXPECT_EQ(m["status"], "ready");
  EXPECT_FALSE(m["receiptToken"].get<std::string>().empty());
  ASSERT_EQ(m["files"].size(), 2u);
  EXPECT_EQ(m["files"][1]["path"], "sub/b.png");
  EXPECT_EQ(m["files"][1]["downloadUrl"], s.ends().apiURL + "/d/" + idB);
  EXPECT_EQ(m["files"][1]["checksum"], checksum(b));
  EXPECT_EQ(m["files"][1]["size"], 20);
  EXPECT_EQ(s.api()->Get("/sites/" + siteId + "/")->status, 200);
  EXPECT_EQ(s.api()->Get("/api/sites/st_nosuchsite/manifest")->status, 404);
}

TEST(Sites, PrepareRefusesUnsafeOrOversizedFolders) {
  DevServer s;
  ASSERT_EQ(s.server().setFlags(json{{"anonymousMaxSiteBytes", 100}}), "");
  auto one = [](const std::string& path, int64_t size) {
    return json{{"contentType", "text/plain"}, {"path", path}, {"size", size}};
  };
  json many = json::array();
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
  EXPECT_EQ(body(r)["message"], "目录文件数量超出限制：当前 301 个文件，服务器最多允许 300 个文件。请拆分目录后重试。");
}

}  // namespace
}  // namespace kestil::devserver::test
