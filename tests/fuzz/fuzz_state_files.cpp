// The records this client keeps on disk and reads back after a crash or from
// another version: the download resume record, the upload resume record and a
// task of the history. A record that reads must write back to the same bytes
// after one round, so nothing drifts from save to save.
#include "base/json.h"
#include "client/download/download.h"
#include "client/core/task.h"
#include "client/upload/upload.h"
#include "fuzz_support.h"

namespace {

using kestil::fuzz::require;
namespace base = kestil::base;

template <typename Record>
void roundTrip(const base::Json& j, const char* what) {
  auto first = Record::fromJson(j);
  if (!first) return;
  const std::string once = base::dumpIndented(first->toJson());
  auto again = base::parseJson(once);
  require(again.has_value(), what);
  auto second = Record::fromJson(*again);
  require(second.has_value(), what);
  require(base::dumpIndented(second->toJson()) == once, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view text = fuzz::text(data, size);

  client::DownloadState current;
  current.URL = "https://kestil.example/d/abcdef";
  current.ETag = "\"e\"";
  current.Size = 3 * client::kChunkSize + 5;
  if (auto d = client::DownloadState::read(text, current)) {
    const std::string once = d->write();
    auto again = client::DownloadState::read(once, current);
    require(again.has_value(), "a written download record reads");
    require(again->write() == once, "download record round trip");
  }

  auto j = base::parseJson(text);
  if (!j) return 0;
  roundTrip<client::UploadState>(*j, "upload record round trip");
  roundTrip<client::Task>(*j, "task round trip");
  return 0;
}
