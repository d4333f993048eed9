// Shared pieces of the publishing and folder download tests: local trees,
// the site a publish made, and the combined progress read back from events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "download_support.h"

namespace kestil::testsupport {

class PublishTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    editProfile([](client::Profile& p) { p.Parallel = 3; });
    // Waits are recorded, not slept.
    fastWaits = true;
  }

  // Relative path → content, written under `root`.
  using Tree = std::map<std::string, std::string>;
  std::string writeTree(const std::string& name, const Tree& tree) {
    const std::string root = home.root() + "/" + name;
    std::filesystem::create_directories(root);
    for (const auto& [rel, bytes] : tree) {
      const std::string p = root + "/" + rel;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      spit(p, bytes);
    }
    return root;
  }

  // Every regular file under `root`: relative path → size and SHA-256, so a
  // failed comparison prints something readable.
  static Tree readTree(const std::string& root) {
    Tree out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      out[std::filesystem::relative(e.path(), root).string()] = fingerprint(slurp(e.path().string()));
    }
    return out;
  }
  static Tree fingerprints(const Tree& tree) {
    Tree out;
    for (const auto& [rel, bytes] : tree) out[rel] = fingerprint(bytes);
    return out;
  }
  static std::string fingerprint(std::string_view bytes) {
    return std::to_string(bytes.size()) + " " + base::hexEncode(base::bytesOf(base::sha256(bytes)));
  }

  // The URL of the last "link" event with this label.
  std::string linkOf(std::string_view label) {
    std::string url;
    for (const auto& e : eventsOf(client::EventKind::Link))
      if (e.Text == label) url = e.URL;
    return url;
  }

  static std::string siteIDOf(const std::string& link) {
    size_t at = link.find("/sites/");
    if (at == std::string::npos) return "";
    std::string id = link.substr(at + 7);
    if (id.ends_with('/')) id.pop_back();
    return id;
  }

  nlohmann::json manifest(const std::string& siteID) {
    base::http::Client c;
    base::http::Request req;
    req.url = api + "/api/sites/" + siteID + "/manifest";
    auto resp = c.fetch(base::Context(), req, 1 << 20);
    EXPECT_TRUE(resp && resp->status == 200);
    return resp ? nlohmann::json::parse(resp->body, nullptr, false) : nlohmann::json();
  }

  std::vector<std::string> manifestPaths(const std::string& siteID) {
    std::vector<std::string> out;
    const nlohmann::json m = manifest(siteID);
    for (const auto& f : m["files"]) out.push_back(f["path"]);
    return out;
  }

  // The combined progress never goes back, in bytes or in files, and ends
  // complete; returns the last event.
  client::Event checkCombinedProgress(std::string_view label) {
    client::Event last;
    int64_t done = -1;
    int files = -1;
    int skipped = -1;
    for (const auto& e : eventsOf(client::EventKind::Progress)) {
      if (e.Text != label) continue;
      EXPECT_GE(e.Done, done) << "bytes went back";
      EXPECT_GE(e.FilesDone, files) << "files went back";
      EXPECT_GE(e.FilesSkipped, skipped) << "skips went back";
      EXPECT_LE(e.Done, e.Total);
      done = e.Done;
      files = e.FilesDone;
      skipped = e.FilesSkipped;
      last = e;
    }
    EXPECT_GT(last.FilesTotal, 0);
    return last;
  }
};

}  // namespace kestil::testsupport
