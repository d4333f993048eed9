// The real console program against the reference service's fault table: one
// row per fault and operation, each with the outcome the user must see, and
// the same checks after every run: nothing half-written in place, every state
// file readable, no temporary file left, and a repeat that sends or fetches
// only what the first run did not finish.
#include <gtest/gtest.h>

#include <cctype>

#include "fault_harness_support.h"

using namespace kestil;
using kestil::testsupport::FaultHarness;
using kestil::testsupport::FaultRow;
using Op = FaultRow::Op;
using During = FaultRow::During;
using nlohmann::json;

namespace {

json storageGet(int nth, json action) {
  action["origin"] = "storage";
  action["method"] = "GET";
  action["path"] = "/o/*";
  if (nth > 0) action["nth"] = nth;
  return action;
}

json storagePut(json action) {
  action["origin"] = "storage";
  action["method"] = "PUT";
  action["path"] = "/u/*";
  return action;
}

json apiFault(const std::string& method, const std::string& path, json action) {
  action["origin"] = "api";
  action["method"] = method;
  action["path"] = path;
  return action;
}

const std::string kInjected = "This answer was injected by a test.";
std::string injected(int status) { return kInjected + "（HTTP " + std::to_string(status) + "，injected）"; }
const std::string kChanged = "下载文件标识或范围发生变化，已停止";
const json kNoStorage = storagePut({{"status", 403}});

FaultRow row(std::string name, Op op, std::vector<json> faults, std::string message = "",
             During during = During::None) {
  return FaultRow{std::move(name), op, std::move(faults), during, std::move(message), false};
}

// Faults whose effect on the first run depends on the moment they land; the
// repeat must finish either way.
FaultRow eitherWay(std::string name, Op op, std::vector<json> faults, During during = During::None) {
  return FaultRow{std::move(name), op, std::move(faults), during, "", true};
}

std::vector<FaultRow> rows() {
  return {
      // ---- upload ------------------------------------------------------------------
      row("upload storage drops the part body", Op::Upload, {storagePut({{"nth", 2}, {"hangUpAfterBytes", 100000}})}),
      row("upload relay drops the part body", Op::Upload,
          {kNoStorage, apiFault("PUT", "/api/upload/part/*", {{"nth", 2}, {"hangUpAfterBytes", 1000}})}),
      row("upload storage 403", Op::Upload, {kNoStorage}),
      row("upload storage unreachable", Op::Upload, {storagePut({{"hangUpAfterBytes", 0}})}),
      row("upload relay 503 twice", Op::Upload,
          {apiFault("POST", "/api/upload/direct/*/parts/*", {{"status", 404}}),
           apiFault("PUT", "/api/upload/part/*", {{"status", 503}, {"times", 2}})}),
      // A server that is busy or failing for a moment is ridden through by
      // the run itself: it resumes after a pause and finishes.
      row("upload 429 on prepare", Op::Upload,
          {apiFault("POST", "/api/upload/prepare", {{"status", 429}, {"times", 2}})}),
      // A refusal ends the run at once.
      row("upload 403 on prepare", Op::Upload, {apiFault("POST", "/api/upload/prepare", {{"status", 403}})},
          injected(403)),
      row("upload 500 on complete", Op::Upload,
          {apiFault("POST", "/api/upload/complete", {{"status", 500}, {"times", 2}})}),
      row("upload stall then interrupt", Op::Upload, {storagePut({{"nth", 3}, {"delayMs", 60000}})},
          "已暂停。输入“继续”可以恢复传输。", During::InterruptOnStall),
      eitherWay("upload server restarts", Op::Upload, {storagePut({{"nth", 3}, {"delayMs", 60000}})},
                During::RestartServer),
      row("upload file changes", Op::Upload, {storagePut({{"nth", 2}, {"delayMs", 1500}})},
          "上传时文件发生变化，请重新上传", During::ChangeSource),
      // ---- download ----------------------------------------------------------------
      // The chunk is fetched again after a pause; the user sees nothing of it.
      row("download connection dropped mid-body", Op::Download, {storageGet(2, {{"closeAfterBytes", 100000}})}),
      row("download truncated body", Op::Download, {storageGet(2, {{"shortBody", 100000}})}, kChanged),
      row("download 200 instead of 206 from storage", Op::Download, {storageGet(2, {{"fullInsteadOfPartial", true}})}),
      row("download 200 instead of 206 from the server", Op::ApiDownload,
          {apiFault("GET", "/d/*", {{"nth", 2}, {"fullInsteadOfPartial", true}})},
          "服务器没有返回所请求的范围，已保留进度"),
      row("download bad Content-Range", Op::Download, {storageGet(2, {{"contentRange", "bytes 0-8388607/30000001"}})},
          kChanged),
      row("download ETag changed mid-transfer", Op::Download, {storageGet(2, {{"etag", "\"changed\""}})}, kChanged),
      row("download 503 on the probe", Op::Download, {apiFault("HEAD", "/d/*", {{"status", 503}, {"times", 2}})}),
      row("download 429 on the probe", Op::Download, {apiFault("HEAD", "/d/*", {{"status", 429}, {"times", 2}})}),
      // A person is told the link is gone; the check's own words follow below.
      row("download 404 on the probe", Op::Download, {apiFault("HEAD", "/d/*", {{"status", 404}})},
          "这个链接不存在或已过期。"),
      row("download 500 on a range", Op::ApiDownload, {apiFault("GET", "/d/*", {{"nth", 2}, {"status", 500}})}),
      row("download storage 403", Op::Download, {storageGet(0, {{"status", 403}, {"times", 2}})}),
      row("download storage unreachable", Op::Download, {storageGet(0, {{"hangUpAfterBytes", 0}})}),
      row("download stall then interrupt", Op::Download, {storageGet(2, {{"delayMs", 60000}})},
          "已暂停。输入“继续”可以恢复传输。", During::InterruptOnStall),
      eitherWay("download server restarts", Op::Download, {storageGet(2, {{"delayMs", 60000}})},
                During::RestartServer),
      row("download disk full", Op::Download, {}, "磁盘空间不足：下载需要 24.0 MB，目标位置只剩 16.0 MB",
          During::DiskFull),
      row("download disk fills mid-transfer", Op::Download, {storageGet(2, {{"delayMs", 1500}})},
          "write {target}/*: No space left on device", During::DiskFills),
      // ---- publish a folder --------------------------------------------------------
      row("publish 503 on site prepare", Op::Publish,
          {apiFault("POST", "/api/site/prepare", {{"status", 503}, {"times", 2}})}),
      row("publish part dropped in the second file", Op::Publish,
          {kNoStorage, apiFault("PUT", "/api/upload/part/*", {{"nth", 5}, {"hangUpAfterBytes", 1000}})}),
      row("publish 500 on site complete", Op::Publish,
          {apiFault("POST", "/api/site/complete", {{"status", 500}, {"times", 2}})}),
      row("publish 500 on a file's complete", Op::Publish,
          {apiFault("POST", "/api/upload/complete", {{"nth", 2}, {"status", 500}})}),
      // ---- folder download ---------------------------------------------------------
      row("folder download 503 on the manifest", Op::FolderDownload,
          {apiFault("GET", "/api/sites/*/manifest", {{"status", 503}, {"times", 2}})}),
      row("folder download body dropped", Op::FolderDownload, {storageGet(2, {{"closeAfterBytes", 100000}})}),
      row("folder download ETag changed", Op::FolderDownload, {storageGet(2, {{"etag", "\"changed\""}})},
          "目录下载在 big.bin 处停止：" + kChanged),
  };
}

std::string rowName(const ::testing::TestParamInfo<FaultRow>& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

TEST_P(FaultHarness, EndsAsTheRowSays) { runRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultHarness, ::testing::ValuesIn(rows()), rowName);
