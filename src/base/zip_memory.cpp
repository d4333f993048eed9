/*
 * Keeps ZIP archives entirely in memory over libzip. open() builds a read-only archive over bytes
 * the caller owns, count() and entry() read its directory, and openEntry() gives a File whose
 * read() streams one entry's uncompressed bytes. The Impl structs own the libzip handles and
 * release them in their destructors. Every ZipReader call goes through impl_, so a moved-from
 * object must not be used. storedZip() goes the other way: it adds each pair as a stored entry
 * into a growable buffer source, closes the archive to write it there, then reads the buffer back
 * into a string.
 */
#include "base/zip_memory.h"

#include <zip.h>

namespace kestil::base {

namespace {

// Copies libzip's message before zip_error_fini, which releases the storage that text lives in.
// Each failure path that calls this leaves the error struct finalised.
Error zipError(zip_error_t* e) {
  std::string text = zip_error_strerror(e);
  zip_error_fini(e);
  return Error(std::move(text));
}

}  // namespace

struct ZipReader::Impl {
  zip_t* z = nullptr;
  ~Impl() {
    // zip_discard closes the archive without writing anything back, which suits a read-only
    // archive.
    if (z != nullptr) zip_discard(z);
  }
};

struct ZipReader::File::Impl {
  zip_file_t* f = nullptr;
  ~Impl() {
    if (f != nullptr) zip_fclose(f);
  }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

ZipReader::File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::File::File(File&&) noexcept = default;
ZipReader::File& ZipReader::File::operator=(File&&) noexcept = default;
ZipReader::File::~File() = default;

Result<ZipReader> ZipReader::open(std::string_view bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // A freep of 0 leaves the bytes owned by the caller. libzip reads them in place, which is why
  // they must outlive the reader.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return fail(zipError(&err));
  auto impl = std::make_unique<Impl>();
  impl->z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (impl->z == nullptr) {
    // The archive takes the source only once it is open.
    zip_source_free(src);
    return fail(zipError(&err));
  }
  zip_error_fini(&err);
  return ZipReader(std::move(impl));
}

size_t ZipReader::count() const {
  // A negative count, which libzip uses for an error, is reported as an empty archive.
  const zip_int64_t n = zip_get_num_entries(impl_->z, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Result<ZipReader::Entry> ZipReader::entry(size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->z, static_cast<zip_uint64_t>(index), 0, &st) != 0) return fail(zip_strerror(impl_->z));
  // An entry without a name gets an empty one, and the size is the uncompressed size.
  return Entry{st.name != nullptr ? st.name : "", static_cast<uint64_t>(st.size)};
}

Result<ZipReader::File> ZipReader::openEntry(size_t index) const {
  auto impl = std::make_unique<File::Impl>();
  impl->f = zip_fopen_index(impl_->z, static_cast<zip_uint64_t>(index), 0);
  if (impl->f == nullptr) return fail(zip_strerror(impl_->z));
  return File(std::move(impl));
}

Result<size_t> ZipReader::File::read(char* buf, size_t n) {
  const zip_int64_t got = zip_fread(impl_->f, buf, n);
  if (got < 0) return fail(zip_file_strerror(impl_->f));
  return static_cast<size_t>(got);
}

Result<std::string> storedZip(const std::vector<std::pair<std::string, std::string>>& entries, int64_t mtime) {
  zip_error_t err;
  zip_error_init(&err);
  // An empty, growable buffer source receives the archive as it is written.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) return fail(zipError(&err));
  // Keep the buffer alive past zip_close so its bytes can be read back.
  zip_source_keep(out);
  // Drops the extra reference on every return, including the early failures below.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(out, &zip_source_free);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (z == nullptr) return fail(zipError(&err));
  for (const auto& [name, bytes] : entries) {
    // The entry's bytes are read in place when zip_close writes, so `entries` must stay alive
    // until then, which the call's own duration ensures.
    zip_source_t* data = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
    zip_int64_t index = data == nullptr ? -1 : zip_file_add(z, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A source that zip_file_add accepted belongs to the archive, so only a rejected one is
      // freed here.
      if (data != nullptr) zip_source_free(data);
      std::string text = zip_strerror(z);
      zip_discard(z);
      return fail(name + ": " + text);
    }
    // Entries are stored rather than compressed and all carry the one given time, so the same
    // input gives the same bytes.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), static_cast<time_t>(mtime), 0);
  }
  // zip_close writes the whole archive into `out`. If it fails, the handle stays open and must be
  // discarded.
  if (zip_close(z) != 0) {
    std::string text = zip_strerror(z);
    zip_discard(z);
    return fail(std::move(text));
  }
  if (zip_source_open(out) != 0) return fail("cannot read the archive back");
  std::string zipBytes;
  char buf[64 * 1024];
  zip_int64_t n;
  while ((n = zip_source_read(out, buf, sizeof buf)) > 0) zipBytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  if (n < 0) return fail("cannot read the archive back");
  return zipBytes;
}

}  // namespace kestil::base
