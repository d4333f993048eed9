#include "clientinstall/payload.h"

#include <zip.h>

#include <cstring>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/json.h"

namespace kestil::clientinstall {

namespace {

constexpr std::string_view kMagic = "KESTIL-PAYLOAD-1";
constexpr size_t kTrailerSize = 8 + kMagic.size();
// A fixed stamp (2020-01-01 00:00 UTC) keeps two builds of the same files byte-identical.
constexpr time_t kEntryTime = 1577836800;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

base::Error zipError(zip_error_t* e) {
  std::string text = zip_error_strerror(e);
  zip_error_fini(e);
  return base::Error("zip: " + text);
}

bool bareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

base::Result<std::string> readEntry(zip_t* z, zip_uint64_t index, const std::string& name) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return base::fail("zip: " + name + ": " + zip_strerror(z));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return base::fail("zip: " + name + ": " + zip_file_strerror(f.get()));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxEntrySize) return base::fail("安装包文件路径或大小不正确");
  }
  return out;
}

base::Result<PayloadFiles> readEntries(zip_t* z) {
  PayloadFiles table;
  int64_t total = 0;
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) return base::fail(std::string("zip: ") + zip_strerror(z));
    std::string name = st.name != nullptr ? st.name : "";
    if (!bareName(name) || static_cast<int64_t>(st.size) > kMaxEntrySize) return base::fail("安装包文件路径或大小不正确");
    if (table.contains(name)) return base::fail("安装包包含重复文件");
    total += static_cast<int64_t>(st.size);
    if (total > kMaxPayloadSize) return base::fail("安装包过大");
    auto bytes = readEntry(z, static_cast<zip_uint64_t>(i), name);
    if (!bytes) return base::fail(bytes.error());
    table.emplace(name, std::move(*bytes));
  }
  return table;
}

std::string sha256Hex(std::string_view bytes) { return base::hexEncode(base::bytesOf(base::sha256(bytes))); }

}  // namespace

base::Result<std::string_view> embeddedPayload(std::string_view image) {
  auto missing = [] { return base::fail("安装包缺少程序文件，请运行发布构建脚本"); };
  if (image.size() < kTrailerSize || image.substr(image.size() - kMagic.size()) != kMagic) return missing();
  uint64_t length = 0;
  std::string_view lenBytes = image.substr(image.size() - kTrailerSize, 8);
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(lenBytes[static_cast<size_t>(i)]);
  if (length == 0 || length > image.size() - kTrailerSize) return missing();
  return image.substr(image.size() - kTrailerSize - length, length);
}

base::Result<PayloadFiles> unpackPayload(std::string_view zip) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  if (src == nullptr) return base::fail(zipError(&err));
  ZipHandle z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_source_free(src);
    return base::fail(zipError(&err));
  }
  zip_error_fini(&err);
  auto table = readEntries(z.get());
  if (!table) return table;

  auto sums = table->find(kChecksumFile);
  if (sums == table->end()) return base::fail("SHA256SUMS.json: file does not exist");
  auto json = base::parseJson(sums->second);
  if (!json) return base::fail(json.error());
  if (!json->is_object()) return base::fail("SHA256SUMS.json: cannot unmarshal into a map of names to texts");
  for (const auto& [name, value] : json->items()) {
    if (!value.is_string()) return base::fail("SHA256SUMS.json: cannot unmarshal into a map of names to texts");
  }
  if (table->size() != json->size() + 1) return base::fail("安装文件清单不完整");
  for (const auto& [name, value] : json->items()) {
    auto it = table->find(name);
    if (it == table->end()) return base::fail("安装文件缺失");
    if (sha256Hex(it->second) != value.get<std::string>()) return base::fail(base::format("文件校验失败：%s", {name}));
  }
  for (const char* required : {"kestil-desktop", "kestil-desktop-window", "README.txt", "THIRD-PARTY-NOTICES.txt"}) {
    if (!table->contains(required)) return base::fail(base::format("缺少文件：%s", {required}));
  }
  return table;
}

base::Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return base::fail(zipError(&err));
  // Keep the buffer alive past zip_close so its bytes can be read back.
  zip_source_keep(out);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(out, &zip_source_free);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (z == nullptr) return base::fail(zipError(&err));
  for (const auto& [name, bytes] : entries) {
    zip_source_t* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_int64_t index = data == nullptr ? -1 : zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      if (data != nullptr) zip_source_free(data);
      std::string text = zip_strerror(z);
      zip_discard(z);
      return base::fail("zip: " + name + ": " + text);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), kEntryTime, 0);
  }
  if (zip_close(z) != 0) {
    std::string text = zip_strerror(z);
    zip_discard(z);
    return base::fail("zip: " + text);
  }
  if (zip_source_open(out) != 0) return base::fail("zip: cannot read the archive back");
  std::string zipBytes;
  char buf[64 * 1024];
  zip_int64_t n;
  while ((n = zip_source_read(out, buf, sizeof buf)) > 0) zipBytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  if (n < 0) return base::fail("zip: cannot read the archive back");
  return zipBytes;
}

base::Result<std::string> buildPayload(const std::vector<std::pair<std::string, std::string>>& entries) {
  base::OrderedJson sums = base::OrderedJson::object();
  for (const auto& [name, bytes] : entries) sums[name] = sha256Hex(bytes);
  auto all = entries;
  all.emplace_back(kChecksumFile, base::dumpIndented(sums) + "\n");
  return buildZip(all);
}

std::string attachPayload(std::string_view stub, std::string_view zip) {
  std::string out;
  out.reserve(stub.size() + zip.size() + kTrailerSize);
  out.append(stub);
  out.append(zip);
  uint64_t length = zip.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  out.append(kMagic);
  return out;
}

}  // namespace kestil::clientinstall
