// Download: from a share link to a verified file in place. The probe decides
// what is fetched, the resume record and the part file beside the target make
// every chunk survive pauses and crashes, and the finished file never
// overwrites a different one unless the caller asked for replacing.

#include <charconv>
#include <filesystem>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "client/cloud_transfer.h"
#include "client/download.h"
#include "client/encryption.h"
#include "client/engine.h"
#include "client/file_ops.h"
#include "client/language.h"
#include "client/task_history.h"

namespace kestil::client {

namespace http = base::http;

namespace {

// The one failure text for every link form that is refused.
const char* const kBadLink = "请输入完整的 Kestil 下载链接或文件 ID";

bool isIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts 6 to 64 characters from A-Z, a-z, 0-9, "_" and "-". For example, "abc-12" passes and
// "abc" does not.
bool isBareID(std::string_view s) {
  return s.size() >= 6 && s.size() <= 64 && std::all_of(s.begin(), s.end(), isIDChar);
}

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
  // Printable ASCII other than space and the listed separators. "/" is excluded here, so the media
  // type scan adds it separately.
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq : {"\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    if (size_t n = is(seq)) return n;
  }
  // U+2000 to U+200A: E2 80 80..8A.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// Length of a white-space character that ends `s`, or 0.
size_t spaceBefore(std::string_view s) {
  // Tries endings of 1, 2 and 3 bytes. For example, a name ending in U+3000 matches at n = 3
  // because spaceAt consumes exactly those 3 bytes.
  for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

base::Result<DownloadLink> parseDownloadLink(std::string_view text, std::string_view server) {
  DownloadLink out;
  // A bare ID becomes server + "/d/" + ID. Any other text must already be a full link.
  std::string url = isBareID(text) ? std::string(server) + "/d/" + std::string(text) : std::string(text);
  auto u = base::parseUrl(url);
  // Only http or https with a host is accepted. A user part, query, bare "?" or fragment is
  // refused.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
      !u->rawQuery.empty() || u->forceQuery || u->hasFragment) {
    return base::fail(kBadLink);
  }
  // The path arrives escaped; "/d/abc%2D123" names the file "abc-123".
  auto decoded = base::unescape(u->path, false);
  if (!decoded) return base::fail(kBadLink);
  std::string_view path = *decoded;
  if (path.starts_with("/sites/st_")) {
    // Drops "/sites/", keeping "st_" in the ID. One trailing slash is allowed. The part after
    // "st_" must itself be a bare ID.
    std::string_view id = path.substr(7);
    if (id.ends_with("/")) id.remove_suffix(1);
    if (isBareID(id.substr(3))) {
      out.kind = DownloadLink::Kind::Folder;
      out.id = std::string(id);
    } else {
      return base::fail(kBadLink);
    }
  } else if (path.starts_with("/d/") && isBareID(path.substr(3))) {
    out.id = std::string(path.substr(3));
  } else {
    return base::fail(kBadLink);
  }
  // url keeps the text as given, or the built link for a bare ID, and not the decoded path.
  out.url = std::move(url);
  out.parsed = std::move(*u);
  return out;
}

std::string safeFilename(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    s.push_back(c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos ? '_' : ch);
  }
  std::string_view v = s;
  while (size_t n = spaceAt(v)) v.remove_prefix(n);
  while (size_t n = spaceBefore(v)) v.remove_suffix(n);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
  // Names longer than 220 bytes fall back to "download.bin" rather than being cut.
  if (v.empty() || v == "." || v == ".." || v.size() > 220) return "download.bin";
  // Compares the part before the first dot, upper-cased. "con.txt" and "COM1.log" both count as
  // device names and get a "_" prefix.
  std::string base(v.substr(0, v.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool device = base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
                (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                 base[3] >= '0' && base[3] <= '9');
  // A leading "." would hide the file here, and some hidden names are read by
  // the shell at start-up: a server never gets to place one.
  if (device || v.front() == '.') return "_" + std::string(v);
  return std::string(v);
}

// Returns the extended value if one decoded, otherwise the plain one, otherwise "". Example:
// `attachment; filename=a.txt; filename*=UTF-8''a%20b.txt` gives "a b.txt".
std::string dispositionFilename(std::string_view value) {
  // A media type followed by parameters; anything malformed yields no name,
  // as a strict parser would refuse the whole value.
  auto skipSpace = [&](size_t& i) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  size_t i = 0;
  skipSpace(i);
  size_t start = i;
  while (i < value.size() && (isTokenChar(static_cast<unsigned char>(value[i])) || value[i] == '/')) ++i;
  if (i == start) return "";
  std::string plain, extended;
  bool havePlain = false, haveExtended = false;
  std::vector<std::string> seen;
  for (;;) {
    skipSpace(i);
    if (i == value.size()) break;
    // Anything other than ";" after a parameter makes the whole value yield no name.
    if (value[i] != ';') return "";
    ++i;
    skipSpace(i);
    if (i == value.size()) break;  // a trailing ";" is tolerated
    size_t ks = i;
    while (i < value.size() && isTokenChar(static_cast<unsigned char>(value[i]))) ++i;
    if (i == ks) return "";
    std::string key = base::toLowerASCII(value.substr(ks, i - ks));
    skipSpace(i);
    if (i == value.size() || value[i] != '=') return "";
    ++i;
    skipSpace(i);
    std::string val;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte literally. A quote never closed makes the whole value
        // yield no name.
        if (c == '\\' && i < value.size()) c = value[i++];
        val.push_back(c);
      }
      if (!closed) return "";
    } else {
      size_t vs = i;
      while (i < value.size() && isTokenChar(static_cast<unsigned char>(value[i]))) ++i;
      if (i == vs) return "";
      val = std::string(value.substr(vs, i - vs));
    }
    // A key repeated in any letter case rejects the whole value, since keys were lower-cased
    // above.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return "";
    seen.push_back(key);
    if (key == "filename") {
      plain = std::move(val);
      havePlain = true;
    } else if (key == "filename*") {
      // charset'language'percent-encoded bytes; only UTF-8 and ASCII are taken.
      size_t q1 = val.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : val.find('\'', q1 + 1);
      // A malformed or non-UTF-8 extended value is ignored rather than fatal, so a plain
      // "filename" can still be used.
      if (q2 == std::string::npos) continue;
      std::string charset = base::toLowerASCII(val.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") continue;
      auto decoded = base::unescape(val.substr(q2 + 1), false);
      if (!decoded) continue;
      extended = std::move(*decoded);
      haveExtended = true;
    }
  }
  if (haveExtended) return extended;
  return havePlain ? plain : "";
}

// Done is keyed by the chunk index in decimal, since JSON keys are strings. The map's order writes
// the keys in increasing numeric order.
base::OrderedJson DownloadState::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["URL"] = URL;
  j["ETag"] = ETag;
  j["Digest"] = Digest;
  j["Size"] = Size;
  j["ChunkSize"] = ChunkSize;
  base::OrderedJson done = base::OrderedJson::object();
  for (const auto& [i, hash] : Done) done[std::to_string(i)] = hash;
  j["Done"] = std::move(done);
  return j;
}

// Parses over a copy of `current`. A non-object "Done" fails. A key that is not a whole decimal
// integer fails, as "1a" and "+1" do. A non-string hash also fails. Negative indices parse here
// and are refused when the chunks are checked.
base::Result<DownloadState> DownloadState::parseOver(std::string_view text, DownloadState current) {
  auto j = base::parseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return base::fail("下载进度记录不正确");
  DownloadState s = std::move(current);
  base::JsonFields f{*j};
  f.text("URL", s.URL).text("ETag", s.ETag).text("Digest", s.Digest).number("Size", s.Size).number("ChunkSize", s.ChunkSize);
  if (auto st = f.status(); !st) return std::unexpected(st.error());
  if (const base::Json* done = base::findKey(*j, "Done"); done && !done->is_null()) {
    if (!done->is_object()) return base::fail("下载进度记录不正确");
    s.Done.clear();
    for (auto it = done->begin(); it != done->end(); ++it) {
      const std::string& key = it.key();
      int64_t index = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (key.empty() || ec != std::errc() || p != key.data() + key.size() || !it.value().is_string()) {
        return base::fail("下载进度记录不正确");
      }
      s.Done[index] = it.value().get<std::string>();
    }
  }
  return s;
}

base::Status Engine::Download(const base::Context& ctx, std::string_view text, std::string_view outputPath) {
  // 1. The link.
  auto scope = command();
  const Config cfg = config();
  auto link = parseDownloadLink(text, cfg.Server);
  if (!link) return std::unexpected(link.error());
  // Folder links leave this path at once and never reach the probe.
  if (link->kind == DownloadLink::Kind::Folder) return downloadSite(ctx, link->parsed, link->id, outputPath);

  // 2. Every request goes to the link's own server with that server's saved
  // credential, if any; prompts and status texts stay with this engine.
  auto server = NormalizeServer(link->parsed.scheme + "://" + link->parsed.host);
  if (!server) return std::unexpected(server.error());
  const Engine via = forServer(*server);
  const int workers = cfg.profile().Parallel;

  // 3. Probe until the file is complete.
  http::Headers headerSet{{"Kestil-Download-Mode", "direct"}};
  bool encrypted = false;
  http::Response probe;
  for (;;) {
    auto head = [&]() {
      http::Request req;
      req.method = "HEAD";
      req.url = link->url;
      req.headers = headerSet;
      return via.request(ctx, req);
    };
    auto resp = head();
    if (!resp) return std::unexpected(resp.error());
    // A 401 without an encryption tag asks for the access password once and probes once more. A
    // second 401 fails at the status check below.
    if (resp->status == 401 && !http::header(resp->headers, "Kestil-Client-Encryption")) {
      auto password = ask(ctx, "文件访问密码", true);
      if (!password) return std::unexpected(password.error());
      headerSet.emplace_back("X-Download-Password", *password);
      resp = head();
      if (!resp) return std::unexpected(resp.error());
    }
    // Only "password-v1" is understood. Any other non-empty tag fails before the status is looked
    // at.
    std::string tag = http::header(resp->headers, "Kestil-Client-Encryption").value_or("");
    if (tag == "password-v1") {
      encrypted = true;
    } else if (!tag.empty()) {
      return base::fail("不支持的客户端加密格式");
    }
    // A 202 means the upload is unfinished. The loop waits kUploadWait and probes again until
    // another status arrives or the wait fails.
    if (resp->status == 202) {
      stage("文件仍在上传，正在等待完整文件；可以暂停后继续。");
      if (auto st = waitFor(ctx, kUploadWait); !st) return st;
      continue;
    }
    if (resp->status != 200) return base::fail(base::format("下载检查失败：HTTP %s", {std::to_string(resp->status)}));
    probe = std::move(*resp);
    break;
  }

  // 4. The decryption password, before any file is touched.
  std::string password;
  if (encrypted) {
    auto answer = askEncryptionPassword(ctx, *this, "输入文件解密密码");
    if (!answer) return std::unexpected(answer.error());
    password = std::move(*answer);
  }
  // The destructor wipes the password on every return from here on.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipeSecret(s); }
  } wipe{password};

  // 5. What the probe promised.
  auto declared = http::header(probe.headers, "Content-Length");
  // A missing, empty, non-numeric or negative length all end as a failure. For example, "12x"
  // stops parsing at "x", so size becomes -1.
  int64_t size = -1;
  if (declared && !declared->empty()) {
    auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), size);
    if (ec != std::errc() || p != declared->data() + declared->size()) size = -1;
  }
  if (size < 0) return base::fail("服务器未提供完整文件大小");
  const std::string etag = http::header(probe.headers, "ETag").value_or("");
  // The ETag goes into the resume record and into every range check, so a download is refused
  // without one.
  if (etag.empty()) return base::fail("服务器未提供文件标识，无法安全续传");
  // May be empty, in which case the whole-file hash check near the end is skipped.
  const std::string digest = digestHeader(http::header(probe.headers, "Repr-Digest").value_or(""));
  const std::string receipt = http::header(probe.headers, "Kestil-Receipt-Token").value_or("");

  // For an encrypted download, the file on disk is opened with the password. The event then names
  // the opened path rather than the envelope.
  auto complete = [&](const std::string& envelope) -> base::Status {
    std::string path = envelope;
    if (encrypted) {
      auto plain = openDownloadedEnvelope(ctx, *this, envelope, password);
      if (!plain) return std::unexpected(plain.error());
      path = std::move(*plain);
    }
    via.reportDownload(ctx, link->id, receipt, "download-reported-complete");
    Event e;
    e.Kind = "message";
    e.Text = Translate("下载完成：" + path, cfg.Language);
    e.OutputPath = path;
    emit(std::move(e));
    return {};
  };
  // Sends a skip event and a full progress event, then finishes through complete like a real
  // download.
  auto skip = [&](const std::string& path) -> base::Status {
    Event e;
    e.Kind = "skip";
    e.Text = "本地文件内容相同，已跳过下载：" + path;
    e.OutputPath = path;
    e.Done = e.Total = size;
    e.FilesSkipped = 1;
    emit(std::move(e));
    Event p;
    p.Kind = "progress";
    p.Done = p.Total = size;
    emit(std::move(p));
    return complete(path);
  };
  // Falls back to the path as given when it cannot be made absolute.
  auto absolute = [](const std::string& p) {
    std::error_code ec;
    auto a = std::filesystem::absolute(p, ec);
    return ec ? p : a.lexically_normal().string();
  };

  // 6. The target.
  bool replace = false;
  std::string candidate;
  // An explicit output path is neither renamed nor compared here. Only the check on the final
  // target below applies to it.
  if (!outputPath.empty()) {
    candidate = std::string(outputPath);
  } else {
    std::string name = safeFilename(dispositionFilename(http::header(probe.headers, "Content-Disposition").value_or("")));
    if (name == "download.bin") name = safeFilename(link->id + ".bin");
    candidate = downloadDir_.empty() ? name : base::joinPath(downloadDir_, name);
    auto there = pathInfo(candidate);
    if (!there) return std::unexpected(there.error());
    if (there->exists) {
      auto same = matchesLocalFile(ctx, candidate, size, digest);
      if (!same) return std::unexpected(same.error());
      if (*same) return skip(absolute(candidate));
      if (replaceExisting_) {
        replace = true;
      } else {
        // Inserts " (ID)" before the extension. "dir/report.pdf" with ID "abc123" becomes
        // "dir/report (abc123).pdf". With "dir.v2/readme", the last dot lies before the slash, so
        // the result is "dir.v2/readme (abc123)".
        size_t slash = candidate.rfind('/');
        size_t dot = candidate.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = candidate.size();
        candidate = candidate.substr(0, dot) + " (" + link->id + ")" + candidate.substr(dot);
      }
    }
  }
  const std::string target = absolute(candidate);
  {
    auto there = pathInfo(target);
    if (!there) return std::unexpected(there.error());
    if (there->exists) {
      auto same = matchesLocalFile(ctx, target, size, digest);
      if (!same) return std::unexpected(same.error());
      if (*same) return skip(target);
      if (!replaceExisting_) return base::fail(base::format("目标文件已存在且内容不同，请选择另一个名称：%s", {target}));
      replace = true;
    }
  }

  // 8. One process per target.
  const std::string recordPath = target + kRecordSuffix;
  const std::string partPath = target + kPartSuffix;
  // The lock is keyed on the record path, so two downloads to one target cannot share the part
  // file.
  auto lock = lockTask(recordPath);
  if (!lock) return std::unexpected(lock.error());

  // 9. The resume record.
  DownloadState state;
  state.URL = link->url;
  state.ETag = etag;
  state.Digest = digest;
  state.Size = size;
  // Kept unchanged, so a stored record can be compared against what the probe promised.
  const DownloadState current = state;
  bool fresh = false;
  if (auto stored = base::readFile(recordPath); stored) {
    auto parsed = DownloadState::parseOver(*stored, current);
    if (!parsed) return std::unexpected(parsed.error());
    // A record for another URL, ETag, size, digest or chunk size fails instead of being discarded,
    // which leaves its progress on disk.
    if (!parsed->sameFile(current)) return base::fail("下载链接或文件已变化。请保留原进度，选择新的保存名称");
    state = std::move(*parsed);
  } else if (stored.error().is(base::ErrorKind::NotFound)) {
    fresh = true;
  } else {
    return std::unexpected(stored.error());
  }

  // 10. The part file.
  base::Fd part;
  if (fresh) {
    // A part file without a record, found while this task's lock is held, is
    // an earlier start of ours that ended before its record was written: it
    // holds nothing that counts, so it is replaced rather than blocking every
    // later attempt.
    auto made = replaceSized(partPath, size);
    if (!made) return std::unexpected(made.error());
    part = std::move(*made);
    // The record is written only after the part file exists at full size, so a record never points
    // to a missing part file.
    if (auto st = SaveJSON(recordPath, state.toJson()); !st) return st;
  } else {
    auto opened = openReadWrite(partPath);
    if (!opened) return std::unexpected(opened.error());
    part = std::move(*opened);
  }

  // 11. Recorded chunks are believed only after hashing them again.
  const int64_t chunks = chunkCount(size);
  std::atomic<int64_t> doneBytes{0};
  {
    std::string buf;
    for (auto it = state.Done.begin(); it != state.Done.end();) {
      const int64_t i = it->first;
      // One out-of-range index fails the whole download rather than being dropped.
      if (i < 0 || i >= chunks) return base::fail("下载进度记录不正确");
      if (auto st = ctx.err(); !st) return st;
      const int64_t length = chunkLength(i, size);
      buf.resize(static_cast<size_t>(length));
      auto n = readAt(part.get(), buf.data(), buf.size(), i * kChunkSize, partPath);
      // A short read or a hash that differs from the record removes the entry, and that chunk is
      // fetched again. Only confirmed chunks count toward doneBytes.
      if (n && static_cast<int64_t>(*n) == length && base::hexEncode(base::bytesOf(base::sha256(buf))) == it->second) {
        doneBytes += length;
        ++it;
      } else {
        it = state.Done.erase(it);
      }
    }
  }

  // 12. Announce.
  via.reportDownload(ctx, link->id, receipt, "download-requested");
  say("保存到：" + target);
  {
    // The first progress event already counts the chunks confirmed above.
    Event e;
    e.Kind = "progress";
    e.Done = doneBytes.load();
    e.Total = size;
    emit(std::move(e));
  }

  // 13. Fetch what is missing.
  std::mutex stateMu;
  ChunkJob job;
  job.link = &via;
  job.url = link->url;
  job.probe = probe;
  job.headers = headerSet;
  job.etag = etag;
  job.size = size;
  job.fd = part.get();
  job.recordPath = recordPath;
  job.state = &state;
  job.mu = &stateMu;
  job.done = &doneBytes;
  // Parallel ranges are used when the probe says so, or when it echoes the direct download mode.
  // Otherwise one stream is used.
  const bool parallelSafe = http::header(probe.headers, "Kestil-Parallel-Ranges") == "true" ||
                            http::header(probe.headers, "Kestil-Download-Mode") == "direct";
  base::Status fetched;
  if (parallelSafe) {
    stage(base::format("下载并行：%s", {std::to_string(workers)}));
    fetched = fetchParallel(ctx, job, workers);
  } else {
    // Counted links pay one access per request, so one stream costs one.
    stage("当前服务器未声明此链接可安全并行，将使用单连接下载并保存续传进度。");
    fetched = fetchStream(ctx, job);
  }
  if (!fetched) return fetched;

  // 14. The whole file, then into place.
  if (!digest.empty()) {
    stage("正在校验下载文件…");
    auto whole = sha256OfFd(ctx, part.get());
    if (!whole) return std::unexpected(whole.error());
    if (base::hexEncode(base::bytesOf(*whole)) != digest) {
      // Every recorded chunk still passes its own hash, so resuming would fail
      // the same way for ever: the record goes, the part file stays for
      // inspection until the next attempt starts over.
      (void)removeFile(recordPath);
      return base::fail("整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始");
    }
  }
  // The part file is closed before it is moved. An existing target is replaced only when replace
  // was set above.
  if (auto st = closeFile(part, partPath); !st) return st;
  if (auto st = replace ? replaceCompleted(partPath, target) : moveCompleted(partPath, target); !st) return st;
  (void)removeFile(recordPath);

  // 15, 16.
  if (auto st = complete(target); !st) return st;
  Event e;
  e.Kind = "progress";
  e.Done = e.Total = size;
  emit(std::move(e));
  return {};
}

}  // namespace kestil::client
