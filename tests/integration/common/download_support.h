// Shared pieces of the download tests: seeding finished files on the reference
// service, reading files back and waiting on conditions with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/http.h"
#include "client/download/download.h"
#include "devserver_fixture.h"
#include "file_bytes.h"
#include "process.h"

namespace kestil::testsupport {

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}


class DownloadTest : public DevServerTest {
 protected:
  // A finished file on the service: {"id","url","receiptToken","etag"}.
  nlohmann::json seed(std::string_view bytes, std::string query = "name=data.bin") {
    base::http::Client c;
    base::http::Request req;
    req.method = "PUT";
    req.url = api + "/_test/files?" + query;
    req.body = bytes;
    auto resp = c.fetch(base::Context(), req, 1 << 20);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    EXPECT_EQ(resp->status / 100, 2) << resp->body;
    return nlohmann::json::parse(resp->body);
  }

  std::string dir() {
    std::string d = home.root() + "/downloads";
    std::filesystem::create_directories(d);
    return d;
  }

  base::Status download(const std::string& link, const std::string& out) {
    return engine.Download(base::Context(), link, out);
  }

  // "a-b" of every logged request under `prefix`, in order.
  std::vector<std::string> ranges(std::string_view prefix, std::string_view origin = "") {
    std::vector<std::string> out;
    for (const auto& r : received(prefix, origin)) {
      if (r["method"] != "GET") continue;
      out.push_back(headerOf(r, "Range").value_or("(none)"));
    }
    // Parallel workers ask in any order; sort by the first offset.
    auto first = [](const std::string& r) { return r.size() > 6 ? std::atoll(r.c_str() + 6) : -1; };
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return first(a) < first(b); });
    return out;
  }

  size_t count(std::string_view method, std::string_view prefix, std::string_view origin = "") {
    size_t n = 0;
    for (const auto& r : received(prefix, origin)) n += r["method"] == method;
    return n;
  }

  bool saw(std::string_view text) {
    for (const auto& t : texts())
      if (t == text) return true;
    return false;
  }

  static std::string rangeOf(int64_t first, int64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  }
};

}  // namespace kestil::testsupport
