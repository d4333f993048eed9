// libzip does the ZIP records; this file gives it the archive as a source over
// our own descriptor (zip_archive.h, so it never makes a temporary file of its
// own) and each entry as a source that pulls from ZipContent.
#include "base/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/files.h"
#include "base/zip_archive.h"

namespace kestil::base {

namespace {

// One entry's bytes, pulled from ZipContent; the first content error is kept
// for the caller, since libzip only passes on a code.
struct EntrySource {
  const ZipEntry* entry = nullptr;
  size_t index = 0;
  ZipContent* content = nullptr;
  std::optional<Error>* firstError = nullptr;
  int64_t copied = 0;
  bool ended = false;
  zip_error_t error{};

  zip_int64_t refuse(Error e) {
    if (!*firstError) *firstError = std::move(e);
    zip_error_set(&error, ZIP_ER_READ, 0);
    return -1;
  }
};

zip_int64_t entryCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& s = *static_cast<EntrySource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN: {
      s.copied = 0;
      s.ended = false;
      auto st = s.content->open(s.index);
      return st ? 0 : s.refuse(st.error());
    }
    case ZIP_SOURCE_READ: {
      if (s.ended) return 0;
      auto n = s.content->read(static_cast<char*>(data), len);
      if (!n) return s.refuse(n.error());
      s.copied += static_cast<int64_t>(*n);
      if (*n > 0) return static_cast<zip_int64_t>(*n);
      // Judged at the end of the data, before libzip weighs the count itself.
      s.ended = true;
      auto st = s.content->end(s.index, s.copied);
      return st ? 0 : s.refuse(st.error());
    }
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s.entry->size);
      st->mtime = static_cast<time_t>(s.entry->mtime);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    default:
      return 0;  // CLOSE, FREE: the sources are owned by writeZip
  }
}

Error zipError(zip_error_t* e) { return Error(std::string("zip: ") + zip_error_strerror(e)); }

// The DOS date and time fields of an entry. ZIP means local time there, but
// local time would make the archive's bytes depend on the time zone it was
// packed in, so they carry UTC; the extended timestamp field below gives
// readers the exact moment.
void dosTime(int64_t seconds, zip_uint16_t& dosClock, zip_uint16_t& dosDate) {
  constexpr int64_t kDosFirst = 315532800;   // 1980-01-01 00:00:00 UTC
  constexpr int64_t kDosLast = 4354819198;   // 2107-12-31 23:59:58 UTC
  const time_t t = static_cast<time_t>(std::clamp(seconds, kDosFirst, kDosLast));
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  dosClock = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  dosDate = static_cast<zip_uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Extended timestamp (0x5455): flags (modification time present), then the
// time as signed 32-bit seconds since 1970 UTC, little-endian.
constexpr zip_uint16_t kExtendedTimestamp = 0x5455;

Status setTimes(zip_t* za, zip_uint64_t index, int64_t seconds) {
  zip_uint16_t dosClock = 0, dosDate = 0;
  dosTime(seconds, dosClock, dosDate);
  const auto t = static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, 0x7fffffffLL));
  const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
  if (zip_file_set_dostime(za, index, dosClock, dosDate, 0) != 0 ||
      zip_file_extra_field_set(za, index, kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                               ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
    return fail(zipError(zip_get_error(za)));
  }
  return {};
}

// Adds every entry with its fixed attributes.
Status addEntries(zip_t* za, const std::vector<ZipEntry>& entries, std::vector<EntrySource>& sources) {
  for (size_t i = 0; i < entries.size(); ++i) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(entryCallback, &sources[i], &err);
    if (!src) return fail(zipError(&err));
    zip_int64_t idx = zip_file_add(za, entries[i].name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      return fail(zipError(zip_get_error(za)));
    }
    const auto u = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, u, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(za, u, 0, ZIP_OPSYS_UNIX, (entries[i].mode & 0xffff) << 16) != 0) {
      return fail(zipError(zip_get_error(za)));
    }
    if (auto st = setTimes(za, u, entries[i].mtime); !st) return st;
  }
  return {};
}

}  // namespace

Status writeZip(int fd, const std::vector<ZipEntry>& entries, ZipContent& content) {
  ArchiveSink sink;
  sink.fd = fd;
  zip_error_init(&sink.error);
  std::optional<Error> firstError;
  std::vector<EntrySource> sources(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    sources[i].entry = &entries[i];
    sources[i].index = i;
    sources[i].content = &content;
    sources[i].firstError = &firstError;
    zip_error_init(&sources[i].error);
  }

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* archive = zip_source_function_create(archiveCallback, &sink, &err);
  if (!archive) return fail(zipError(&err));
  zip_t* za = zip_open_from_source(archive, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(archive);
    return fail(zipError(&err));
  }
  if (auto st = addEntries(za, entries, sources); !st) {
    zip_discard(za);
    return st;
  }
  if (zip_close(za) != 0) {
    Error e = firstError ? *firstError : zipError(zip_get_error(za));
    zip_discard(za);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace kestil::base
