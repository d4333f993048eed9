/*
 * Holds the share options an upload carries and builds the message a user forwards to a recipient.
 * UploadOptions is read and written through one member table, so toJson and fromJson always use
 * the same keys. composeShareText turns a file's name, link, size and expiry into an intro line
 * plus a multi-line text, in English or Chinese. shareInfo composes that text in the configured
 * language, composes it again in both languages, and emits all of them as one Share event.
 * subscribeShare asks the server for upload or download notices only when the profile enables at
 * least one.
 */
#include "client/core/sharing.h"

#include <cstdio>
#include <ctime>

#include "base/time.h"
#include "base/utf8.h"
#include "client/core/engine_core.h"

namespace kestil::client {

using base::Json;
using base::OrderedJson;

base::Status UploadOptions::Validate() const {
  // Accepts 0 through 8760 inclusive; 0 is valid and leaves the lifetime to the server, so only
  // negative or larger values fail.
  if (ExpiryHours < 0 || ExpiryHours > 8760) return base::fail("有效期范围为 1–8760 小时，0 表示服务器默认");
  return {};
}

namespace {

// One key-to-member table shared by toJson and fromJson, so a key renamed here changes both
// directions at once.
constexpr base::JsonMember<UploadOptions> kOptionMembers[] = {
    {"encrypt", &UploadOptions::Encrypt},
    {"notifyUpload", &UploadOptions::NotifyUpload},
    {"notifyDownload", &UploadOptions::NotifyDownload},
    {"expiryHours", &UploadOptions::ExpiryHours},
};

}  // namespace

OrderedJson UploadOptions::toJson() const { return base::writeMembers(*this, kOptionMembers); }

base::Result<UploadOptions> UploadOptions::fromJson(const Json& j) {
  UploadOptions o;
  // A null value yields all defaults: no encryption, no notices, and the server's expiry.
  if (j.is_null()) return o;
  if (!j.is_object()) return base::fail("json: cannot unmarshal uploadOptions");
  // The first member that fails to read aborts the whole parse with that member's error.
  if (auto st = base::readMembers(j, o, kOptionMembers); !st) return std::unexpected(st.error());
  return o;
}

std::string expiryInput(int hours, std::chrono::system_clock::time_point now) {
  // Zero or negative hours give empty text, which asks the server for its default lifetime.
  if (hours < 1) return {};
  // For example, 24 hours from 12:00:00 gives 11:59:59 on the next day.
  return base::formatRFC3339(now + std::chrono::hours(hours) - std::chrono::seconds(1));
}

std::string expiryInput(int hours) { return expiryInput(hours, std::chrono::system_clock::now()); }

std::string shareSize(int64_t bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1024 until below 1024 or at TB, the last unit. So 1536 gives "1.5 KB", 1023 gives
  // "1023.0 B", and 2^50 bytes gives "1024.0 TB". A negative count never enters the loop and stays
  // in B.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

namespace {

// "2025-03-01 17:59" in the computer's own time zone; empty when the server's
// text is not a time.
std::string localMinutes(std::string_view expiry) {
  // Used only by the Chinese text; an unparsable expiry drops the expiry line instead of showing
  // raw text.
  auto t = base::parseRFC3339(expiry);
  if (!t) return {};
  std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // The thread-safe form, so concurrent callers never share the static tm that localtime would
  // use.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

ShareText composeShareText(std::string_view language, std::string_view rawName, std::string_view rawLink,
                           std::string_view rawExpiry, int64_t size, int count, bool encrypted, bool complete) {
  // The text's line breaks are its own layout, and every front end shows them
  // as they are: what came from outside (a file's name, the server's link and
  // expiry) stays inside its line, a break in it escaped like a control.
  const std::string name = base::terminalSafe(rawName);
  const std::string link = base::terminalSafe(rawLink);
  const std::string expiry = base::terminalSafe(rawExpiry);
  std::vector<std::string> lines;
  ShareText out;
  // Any language other than exactly "en" gets the Chinese text.
  if (language == "en") {
    // The size sits on the second line of this entry, and the file count is appended to that same
    // line, e.g. "Size: 1.5 KB · 3 files".
    std::string first = base::format("I'm sharing %s via Kestil\nSize: %s", {name, shareSize(size)});
    if (count >= 1) first += base::format(" · %s files", {std::to_string(count)});
    lines.push_back(first);
    lines.emplace_back(link);
    // The English text shows the server's expiry as given, without converting it to local time.
    if (!expiry.empty()) lines.push_back("Expires: " + std::string(expiry));
    if (encrypted) lines.emplace_back("Encrypted. Download with Kestil; the password will be shared separately.");
    lines.emplace_back(complete ? "Upload complete; ready to download" : "Uploading; available when complete");
    out.intro = complete ? "Upload complete. Send the following information to the recipient:"
                         : "Uploading. You can send the following information to the recipient:";
  } else {
    std::string first = base::format("我通过 Kestil 分享了%s\n大小：%s", {name, shareSize(size)});
    if (count >= 1) first += base::format(" · %s 个文件", {std::to_string(count)});
    lines.push_back(first);
    lines.emplace_back(link);
    if (auto local = localMinutes(expiry); !local.empty()) lines.push_back("有效期至：" + local);
    if (encrypted) lines.emplace_back("文件已加密，请使用 Kestil 客户端下载；密码将另外告知。");
    lines.emplace_back(complete ? "已上传完成，可以下载" : "正在上传，完成后可下载");
    out.intro = complete ? "已上传完成，你可以把下面的信息发给接收方：" : "正在上传，你也可以把下面的信息发给接收方：";
  }
  // Joins the lines with single newlines and adds no trailing newline.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += "\n";
    out.text += lines[i];
  }
  return out;
}

// Reads the options from the current profile, not from the upload's own options.
base::Status subscribeShare(const EngineCore& engine, const base::Context& ctx, std::string_view id) {
  const UploadOptions opts = engine.configStore().profile().uploadOptions;
  // Both notices off means no request is made and the call succeeds.
  if (!opts.NotifyUpload && !opts.NotifyDownload) return {};
  base::OrderedJson body = base::OrderedJson::object();
  body["resourceID"] = std::string(id);
  body["onUpload"] = opts.NotifyUpload;
  body["onDownload"] = opts.NotifyDownload;
  return engine.api(ctx, "PUT", "/api/share/subscription", body);
}

void shareInfo(const EngineCore& engine, std::string_view name, std::string_view link, std::string_view expiry,
               int64_t size, int count, bool complete) {
  // Takes a copy of the configuration, so the language and the encryption flag come from one
  // snapshot.
  const Config c = engine.config();
  const bool encrypted = c.profile().uploadOptions.Encrypt;
  ShareText share = composeShareText(c.Language, name, link, expiry, size, count, encrypted, complete);
  Event e;
  e.Kind = EventKind::Share;
  e.Text = std::move(share.intro);
  e.URL = std::string(link);
  e.ShareText = std::move(share.text);
  // Every event carries both language forms, so a front end can switch language without asking
  // again. Together with the text above, composeShareText runs three times per event.
  for (const char* language : {"zh-CN", "en"}) {
    ShareText form = composeShareText(language, name, link, expiry, size, count, encrypted, complete);
    e.ShareForms[language] = {std::move(form.intro), std::move(form.text)};
  }
  engine.emit(std::move(e));
}

}  // namespace kestil::client
