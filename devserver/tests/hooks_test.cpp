/*
 * Exercises the dev server's test hooks: fault rules that reshape answers to matching requests, a
 * connection cut after a set number of body bytes, storage-only faults beside the shared request
 * log, and the /_test routes existing only when hooks are on. Each test builds its own DevServer,
 * seeds files through it and drives the API and storage origins with httplib clients, reading
 * answers as JSON through body(). Fault rules stay in force until clearFaults, so the case loop
 * clears before adding each one.
 */
#include "harness.h"

namespace kestil::devserver::test {
namespace {

TEST(Hooks, FaultsShapeTheAnswer) {
  DevServer s;
  const std::string data = pattern(1000, 4);
  std::string id = s.seed(data);
  const std::string path = "/d/" + id;
  // Every case asks for the first 100 bytes, so an untouched answer would be 206 with a matching
  // Content-Range; each rule bends one part of that.
  const httplib::Headers range{{"Range", "bytes=0-99"}};
  struct Case {
    const char* name;
    json fault;
    int status;
    std::function<void(const httplib::Result&)> check;
  } cases[] = {
      {"status with body", {{"status", 503}, {"body", "{\"error\":\"busy\"}"}}, 503,
       [](const httplib::Result& r) { EXPECT_EQ(body(r)["error"], "busy"); }},
      {"wrong Content-Range", {{"contentRange", "bytes 0-99/999"}}, 206,
       [](const httplib::Result& r) { EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 0-99/999"); }},
      {"changed ETag", {{"etag", "\"changed\""}}, 206,
       [](const httplib::Result& r) { EXPECT_EQ(r->get_header_value("ETag"), "\"changed\""); }},
      {"missing header", {{"dropHeader", "Content-Range"}}, 206,
       [](const httplib::Result& r) { EXPECT_FALSE(r->has_header("Content-Range")); }},
      {"200 instead of 206", {{"fullInsteadOfPartial", true}}, 200,
       [&](const httplib::Result& r) { EXPECT_EQ(r->body, data); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps the previous case's rule from also matching this request.
    s.server().clearFaults();
    json f = c.fault;
    // Path and method are added to every case, so the wildcard rule matches the seeded file's /d/
    // path for GET only.
    f["path"] = "/d/*";
    f["method"] = "GET";
    std::string err;
    // A positive return counts as accepted; on refusal the reason written to err is printed.
    ASSERT_GT(s.server().addFault(f, &err), 0) << err;
    auto r = s.api()->Get(path, range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    c.check(r);
  }
  // The n-th matching request only; HEAD does not match a GET fault.
  s.server().clearFaults();
  // The same kind of rule can be posted over HTTP; nth 2 fails only the second matching GET.
  auto add = s.api()->Post("/_test/faults", json{{"method", "GET"}, {"path", path}, {"nth", 2}, {"status", 500}}.dump(),
                           "application/json");
  ASSERT_EQ(add->status, 201);
  // HEAD does not count, so the next GET is match one (200), the one after it is match two (500)
  // and the third is back to 200.
  EXPECT_EQ(s.api()->Head(path)->status, 200);
  EXPECT_EQ(s.api()->Get(path)->status, 200);
  EXPECT_EQ(s.api()->Get(path)->status, 500);
  EXPECT_EQ(s.api()->Get(path)->status, 200);
  // An unknown key in a rule is refused with 400 rather than ignored.
  EXPECT_EQ(s.api()->Post("/_test/faults", json{{"path", "/x"}, {"bogus", 1}}.dump(), "application/json")->status, 400);
}

TEST(Hooks, ConnectionClosesAfterSomeBodyBytes) {
  DevServer s;
  std::string id = s.seed(pattern(300000, 6));
  // closeAfterBytes 1000 on a 300000-byte body ends the stream after exactly 1000 body bytes.
  ASSERT_GT(s.server().addFault(json{{"path", "/d/" + id}, {"closeAfterBytes", 1000}}), 0);
  std::string got;
  // The receiver collects each chunk as it arrives, so got holds everything sent before the cut.
  auto r = s.api()->Get("/d/" + id, [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  // An incomplete body makes httplib report a failed Result even though bytes arrived.
  EXPECT_FALSE(r);  // the body ended early
  EXPECT_EQ(got.size(), 1000u);
}

TEST(Hooks, StorageFaultsAndTheRequestLogSeparateTheOrigins) {
  DevServer s;
  std::string id = s.seed(pattern(100));
  // origin storage limits the rule to the storage listener, and times 1 lets it fire once, so the
  // second range read passes.
  ASSERT_GT(s.server().addFault(json{{"origin", "storage"}, {"path", "/o/*"}, {"status", 403}, {"times", 1}}), 0);
  // Clearing after seeding leaves exactly the three requests below in the log.
  s.server().clearRequests();
  auto head = s.api()->Head("/d/" + id, {{"Kestil-Download-Mode", "direct"}, {"X-API-Key", "ksk_x"}});
  // Direct mode with an API key puts a storage URL in Kestil-Direct-URL; cutting off the storage
  // base leaves the path to ask the storage client for.
  std::string direct = head->get_header_value("Kestil-Direct-URL").substr(s.ends().storageURL.size());
  EXPECT_EQ(s.storage()->Get(direct, {{"Range", "bytes=0-1"}})->status, 403);
  EXPECT_EQ(s.storage()->Get(direct, {{"Range", "bytes=0-1"}})->status, 206);
  json log = body(s.api()->Get("/_test/requests"))["requests"];
  // Entries come in arrival order: the API HEAD, then the refused and the passed storage GET.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["origin"], "api");
  EXPECT_EQ(log[0]["method"], "HEAD");
  EXPECT_EQ(log[0]["headers"]["X-API-Key"], "ksk_x");
  EXPECT_EQ(log[1]["origin"], "storage");
  EXPECT_EQ(log[1]["status"], 403);
  EXPECT_EQ(log[2]["headers"]["Range"], "bytes=0-1");
  // The origin filter keeps just the two storage entries.
  EXPECT_EQ(body(s.api()->Get("/_test/requests?origin=storage"))["requests"].size(), 2u);
}

TEST(Hooks, OnlyMountedWhenAskedFor) {
  // Built with false, the server has no /_test routes, so they answer 404.
  DevServer s(false);
  EXPECT_EQ(s.api()->Get("/_test/flags")->status, 404);
  auto on = std::make_unique<DevServer>();
  EXPECT_EQ(on->api()->Get("/_test/flags")->status, 200);
  // The PUT answers with the flags as they now stand, so the new partSize reads back; a text value
  // is refused with 400.
  auto r = on->api()->Put("/_test/flags", json{{"partSize", 4096}, {"directUpload", false}}.dump(), "application/json");
  EXPECT_EQ(body(r)["partSize"], 4096);
  EXPECT_EQ(on->api()->Put("/_test/flags", json{{"partSize", "big"}}.dump(), "application/json")->status, 400);
}

}  // namespace
}  // namespace kestil::devserver::test
