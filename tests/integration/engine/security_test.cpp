// What a user's trust rests on, checked over a whole session against the
// reference service: sign in, upload (direct and relayed parts), publish a
// folder, download a password-protected file from storage and through the
// server, download a file from a second service the user never signed in to,
// and pause a download and an encrypted upload halfway. Then the request logs
// and every file the client wrote are examined.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "client/crypto/encryption.h"
#include "client/core/secret.h"
#include "download_support.h"

using namespace kestil;
using namespace kestil::testsupport;

namespace {

constexpr const char* kPassword = "an-access-password-42";
constexpr const char* kEncryptionPassword = "an-encryption-password-7";

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

class Security : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(server->setFlags({{"partSize", 1000}}), "");
    fastWaits = true;
    lastEmail = "owner@b.example";
    ASSERT_TRUE(engine.Login(base::Context(), lastEmail, ""));
    key = client::unprotect(cfg().currentProfile().Secret).value();
    ASSERT_FALSE(key.empty());

    // Uploads: direct parts, then relayed ones.
    const std::string source = home.root() + "/files/up.bin";
    ASSERT_TRUE(base::makeDirs(home.root() + "/files/folder"));
    spit(source, patternBytes(3500, 1));
    ASSERT_TRUE(engine.Upload(base::Context(), source));
    ASSERT_EQ(server->setFlags({{"directUpload", false}}), "");
    spit(home.root() + "/files/up2.bin", patternBytes(2500, 2));
    ASSERT_TRUE(engine.Upload(base::Context(), home.root() + "/files/up2.bin"));
    spit(home.root() + "/files/folder/a.txt", "a");
    spit(home.root() + "/files/folder/b.txt", "bb");
    ASSERT_TRUE(engine.Publish(base::Context(), home.root() + "/files/folder"));

    // Downloads of a protected file: from storage, then through the server.
    auto f = seed(patternBytes(5000, 3), std::string("name=p.bin&password=") + kPassword);
    for (bool direct : {true, false}) {
      ASSERT_EQ(server->setFlags({{"downloadDirect", direct}}), "");
      answers = {kPassword};
      ASSERT_TRUE(download(f["url"].get<std::string>(), dir() + (direct ? "/direct.bin" : "/proxied.bin")));
    }

    // A download paused after its first chunk keeps its part file and record.
    auto big = seed(patternBytes(3 * client::kChunkSize, 4), "name=big.bin");
    paused = dir() + "/big.bin";
    base::Context ctx;
    onEvent = [ctx](const client::Event& e) {
      if (e.Kind == client::EventKind::Progress && e.Done > 0) ctx.cancel();
    };
    editProfile([](client::Profile& p) { p.Parallel = 1; });
    ASSERT_FALSE(engine.Download(ctx, big["url"].get<std::string>(), paused));
    onEvent = nullptr;
    ASSERT_TRUE(exists(paused + client::kPartSuffix));

    downloadFromAnotherService();
    pauseAnEncryptedUpload();
  }

  // A share link of another service: the key of this one must not follow it.
  void downloadFromAnotherService() {
    devserver::Options o;
    o.dataDir = home.root() + "/devserver-other";
    o.testHooks = true;
    o.mailLog = [](std::string_view) {};
    other = std::make_unique<devserver::Server>(o);
    auto ends = other->start();
    ASSERT_TRUE(ends) << ends.error().message();
    base::http::Client c;
    base::http::Request req;
    req.method = "PUT";
    req.url = ends->apiURL + "/_test/files?name=elsewhere.bin";
    const std::string bytes = patternBytes(3000, 5);
    req.body = bytes;
    auto resp = c.fetch(base::Context(), req, 1 << 20);
    ASSERT_TRUE(resp && resp->status / 100 == 2);
    auto f = nlohmann::json::parse(resp->body);
    for (bool direct : {true, false}) {
      ASSERT_EQ(other->setFlags({{"downloadDirect", direct}}), "");
      ASSERT_TRUE(download(f["url"].get<std::string>(), dir() + (direct ? "/other-direct.bin" : "/other.bin")));
    }
  }

  // Leaves a sealed envelope and its upload record waiting in the
  // configuration folder.
  void pauseAnEncryptedUpload() {
    editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = true; });
    const std::string source = home.root() + "/files/sealed.bin";
    spit(source, patternBytes(4500, 6));
    base::Context ctx;
    onEvent = [ctx](const client::Event& e) {
      if (e.Kind == client::EventKind::Progress && e.Done > 0) ctx.cancel();
    };
    answers = {kEncryptionPassword};
    ASSERT_FALSE(engine.Upload(ctx, source));
    onEvent = nullptr;
    editProfile([](client::Profile& p) { p.uploadOptions.Encrypt = false; });
    ASSERT_TRUE(std::filesystem::exists(client::encryptedUploadsDir(home.configDir())));
  }

  void TearDown() override {
    DownloadTest::TearDown();
    if (other) other->stop();
  }

  std::string key;
  std::string paused;
  std::unique_ptr<devserver::Server> other;
};

// A credential goes only to the server it was saved for: the other service
// saw the download's requests and not one credential, and nothing the client
// sent anywhere carries the encryption password, which never leaves the
// machine.
TEST_F(Security, CredentialsStayWithTheirOrigin) {
  const nlohmann::json log = other->requests();
  size_t seen = 0;
  for (const auto& r : log["requests"]) {
    SCOPED_TRACE(r.dump());
    ++seen;
    for (const char* h : {"X-API-Key", "Upload-Token", "X-Download-Password", "Authorization", "Cookie"}) {
      EXPECT_FALSE(headerOf(r, h)) << h;
    }
  }
  EXPECT_GE(seen, 4u);
  std::vector<nlohmann::json> everything = received();
  for (const auto& r : log["requests"]) everything.push_back(r);
  for (auto r : everything) {
    // The key travels only as its own header, never in a path or another header.
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
      if (sameName(it.key(), "X-API-Key")) {
        r["headers"].erase(it.key());
        break;
      }
    }
    const std::string text = r.dump();
    EXPECT_EQ(text.find(kEncryptionPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

// The API key, upload tokens and access passwords go only to the API origin;
// object storage sees none of them, nor any cookie.
TEST_F(Security, CredentialsNeverReachStorage) {
  size_t withKey = 0;
  for (const auto& r : received()) {
    SCOPED_TRACE(r.dump());
    const bool storageOrigin = r["origin"] == "storage";
    if (auto k = headerOf(r, "X-API-Key")) {
      EXPECT_FALSE(storageOrigin);
      EXPECT_EQ(*k, key);
      ++withKey;
    }
    if (storageOrigin) {
      for (const char* h : {"Upload-Token", "X-Download-Password", "Authorization", "Cookie"}) {
        EXPECT_FALSE(headerOf(r, h)) << h;
      }
    }
  }
  EXPECT_GT(withKey, 0u);
  EXPECT_FALSE(received("/u/", "storage").empty()) << "no direct part reached storage";
  EXPECT_FALSE(received("/o/", "storage").empty()) << "no ranged read reached storage";
}

// Storage requests carry only "Range", "If-Range", "Content-MD5" and
// "Content-Type" of the caller's headers, next to what HTTP itself needs.
TEST_F(Security, StorageRequestsCarryOnlyTheAllowedHeaders) {
  const std::set<std::string> allowed = {"Range", "If-Range", "Content-MD5", "Content-Type",
                                         // what the transport itself sends
                                         "Accept-Encoding", "Host", "Content-Length", "Accept", "Expect",
                                         "Connection", "Transfer-Encoding",
                                         // the server's own bookkeeping of a connection
                                         "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  std::set<std::string> seen;
  for (const auto& r : received("", "storage")) {
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) seen.insert(it.key());
    for (auto it = r["headers"].begin(); it != r["headers"].end(); ++it) {
      bool ok = false;
      for (const auto& a : allowed) ok = ok || sameName(it.key(), a);
      EXPECT_TRUE(ok) << it.key() << " on " << r["method"] << " " << r["path"];
    }
  }
  // The log does hold the headers that were sent.
  EXPECT_TRUE(seen.contains("Range") || seen.contains("range"));
  EXPECT_TRUE(seen.contains("Content-MD5") || seen.contains("content-md5"));
}

// Everything in the configuration folder, the sealing key and the part file,
// record and lock of a paused download are the user's alone.
TEST_F(Security, StateIsOwnerOnly) {
  std::vector<std::string> roots = {home.configDir(), home.root() + "/sealing.key"};
  for (const char* suffix : {client::kPartSuffix, client::kRecordSuffix, ".kestil-vo.json.lock"}) {
    roots.push_back(paused + suffix);
  }
  size_t files = 0;
  for (const auto& root : roots) {
    std::vector<std::filesystem::path> all = {root};
    if (std::filesystem::is_directory(root)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) all.push_back(e.path());
    }
    for (const auto& p : all) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      const mode_t mode = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(mode, 0700u) << p;
      } else {
        EXPECT_EQ(mode, 0600u) << p;
        ++files;
      }
    }
  }
  EXPECT_GE(files, 6u);
}

// No file the client wrote holds the API key, an upload token or an access
// password in the clear.
TEST_F(Security, NoSecretIsWrittenInTheClear) {
  std::vector<std::string> secrets = {key, kPassword, kEncryptionPassword};
  for (const auto& r : received("/api/upload/status/")) {
    if (auto t = headerOf(r, "Upload-Token")) secrets.push_back(*t);
  }
  for (const auto& r : received("/api/upload/part/")) {
    if (auto t = headerOf(r, "Upload-Token")) secrets.push_back(*t);
  }
  ASSERT_GE(secrets.size(), 3u);
  const std::string devserverData = home.root() + "/devserver";
  size_t scanned = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!e.is_regular_file() || e.path().string().starts_with(devserverData)) continue;
    const std::string bytes = slurp(e.path());
    ++scanned;
    for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << e.path() << " holds a secret";
  }
  EXPECT_GE(scanned, 10u);
}
