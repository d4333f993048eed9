/*
 * Builds and reads the archive that a setup program carries at its end. At build time,
 * buildPayload adds a SHA256SUMS.json holding each entry's SHA-256 hex. buildZip then writes a
 * stored archive with a fixed timestamp, and attachPayload appends it to the program, followed by
 * an 8-byte little-endian length and the magic text. At run time, embeddedPayload locates the
 * archive from that trailer. unpackPayload reads every entry into memory under size limits and
 * checks each one against the list before returning the table.
 */
#include "clientinstall/payload.h"

#include <cstring>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/zip_memory.h"

namespace kestil::clientinstall {

namespace {

constexpr std::string_view kMagic = "KESTIL-PAYLOAD-1";
// The trailer is 8 length bytes followed by the 16-character magic, 24 bytes in all.
constexpr size_t kTrailerSize = 8 + kMagic.size();
// A fixed stamp (2020-01-01 00:00 UTC) keeps two builds of the same files byte-identical.
constexpr int64_t kEntryTime = 1577836800;

base::Error zipError(const base::Error& e) { return base::Error("zip: " + e.message()); }

// Rejects any name that could reach a parent or a subfolder: empty, ".", "..", or containing
// either kind of slash.
bool bareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Counts the bytes actually read instead of trusting the declared size, so data that outgrows its
// header still stops at kMaxEntrySize.
base::Result<std::string> readEntry(const base::ZipReader& z, size_t index, const std::string& name) {
  auto f = z.openEntry(index);
  if (!f) return base::fail("zip: " + name + ": " + f.error().message());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return base::fail("zip: " + name + ": " + n.error().message());
    if (*n == 0) break;
    out.append(buf, *n);
    if (static_cast<int64_t>(out.size()) > kMaxEntrySize) return base::fail("安装包文件路径或大小不正确");
  }
  return out;
}

// Declared sizes are checked before any entry is read: each must be at most kMaxEntrySize, and
// their running sum at most kMaxPayloadSize. A repeated name fails instead of replacing its
// earlier content.
base::Result<PayloadFiles> readEntries(const base::ZipReader& z) {
  PayloadFiles table;
  int64_t total = 0;
  const size_t count = z.count();
  for (size_t i = 0; i < count; ++i) {
    auto st = z.entry(i);
    if (!st) return base::fail(zipError(st.error()));
    std::string name = st->name;
    if (!bareName(name) || static_cast<int64_t>(st->size) > kMaxEntrySize) return base::fail("安装包文件路径或大小不正确");
    if (table.contains(name)) return base::fail("安装包包含重复文件");
    total += static_cast<int64_t>(st->size);
    if (total > kMaxPayloadSize) return base::fail("安装包过大");
    auto bytes = readEntry(z, i, name);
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
  // Assembles the length from the last byte down, so the bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(lenBytes[static_cast<size_t>(i)]);
  // The length must be non-zero and must fit before the trailer, so the substr below never starts
  // before the image.
  if (length == 0 || length > image.size() - kTrailerSize) return missing();
  return image.substr(image.size() - kTrailerSize - length, length);
}

base::Result<PayloadFiles> unpackPayload(std::string_view zip) {
  auto z = base::ZipReader::open(zip);
  if (!z) return base::fail(zipError(z.error()));
  auto table = readEntries(*z);
  if (!table) return table;

  auto sums = table->find(kChecksumFile);
  if (sums == table->end()) return base::fail("SHA256SUMS.json: file does not exist");
  auto json = base::parseJson(sums->second);
  if (!json) return base::fail(json.error());
  if (!json->is_object()) return base::fail("SHA256SUMS.json: cannot unmarshal into a map of names to texts");
  for (const auto& [name, value] : json->items()) {
    if (!value.is_string()) return base::fail("SHA256SUMS.json: cannot unmarshal into a map of names to texts");
  }
  // The list names every entry except itself, so the table must hold exactly one more entry than
  // the list.
  if (table->size() != json->size() + 1) return base::fail("安装文件清单不完整");
  for (const auto& [name, value] : json->items()) {
    auto it = table->find(name);
    if (it == table->end()) return base::fail("安装文件缺失");
    if (sha256Hex(it->second) != value.get<std::string>()) return base::fail(base::format("文件校验失败：%s", {name}));
  }
  // Beyond matching the list, the archive must contain these files.
  for (const char* required : {"kestil-desktop", "kestil-desktop-window", "README.txt", "THIRD-PARTY-NOTICES.txt"}) {
    if (!table->contains(required)) return base::fail(base::format("缺少文件：%s", {required}));
  }
  return table;
}

base::Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto zip = base::storedZip(entries, kEntryTime);
  if (!zip) return base::fail(zipError(zip.error()));
  return zip;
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
  // Writes the low byte first, the order in which embeddedPayload reads it back.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  out.append(kMagic);
  return out;
}

}  // namespace kestil::clientinstall
