/*
 * Checks the update server for a newer desktop release and hands over to a verified setup program.
 * CheckDesktopUpdate first refuses copies owned by the package manager, then GETs
 * /api/client/releases/latest through getFollowing with an 8-second limit and a 1 MiB body cap.
 * decodeRelease accepts only a version of three numeric parts, and only when that version is newer
 * than kVersion does it require and keep a setup address on the server's host over https.
 * StartDesktopUpdate repeats the package-manager check, hashes the downloaded file again and
 * starts it detached with setupArguments.
 */
#include "client/desktop/update.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/files/install_record.h"

namespace kestil::client {

namespace {

// The single message requireSameHTTPSOrigin gives for every refused address, whatever the reason.
constexpr const char* kUnsafeAddress = "更新服务器返回了不安全的下载地址";

// Keeps empty pieces, so "1..3" gives three parts with an empty middle one and validVersion can
// reject it; "" gives one empty part.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Compares two runs of decimal digits by value, however long they are.
int compareNumber(std::string_view a, std::string_view b) {
  // Leading zeros are dropped so that "007" and "7" compare equal; an all-zero run becomes empty,
  // so "0" equals "00".
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
  };
  a = strip(a);
  b = strip(b);
  // After stripping, a longer run is the larger number: "10" beats "9" by length alone, with no
  // integer conversion that could overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location value names, read against the address it came from.
base::Result<std::string> resolveLocation(const std::string& from, const std::string& location) {
  // Three cases: a scheme-relative "//host/p" takes the base's scheme, a value with its own scheme
  // is kept as it is, and anything else is joined to the base's scheme and host.
  auto base = base::parseUrl(from);
  if (!base) return base::fail(base.error());
  if (location.starts_with("//")) return base->scheme + ":" + location;
  auto ref = base::parseUrl(location);
  if (!ref) return base::fail(ref.error());
  if (!ref->scheme.empty()) return location;
  std::string origin = base->scheme + "://" + base->host;
  if (location.starts_with("/")) return origin + location;
  size_t slash = base->path.rfind('/');
  std::string out = origin;
  out.append(slash == std::string::npos ? std::string_view("/") : std::string_view(base->path).substr(0, slash + 1));
  out.append(location);
  return out;
}

// Takes the update by value and fills it in; a missing field or a wrong type fails through
// fields.status() before the version is looked at.
base::Result<DesktopUpdate> decodeRelease(DesktopUpdate update, const std::string& body, std::string_view server) {
  auto json = base::parseObject(body, "json: cannot unmarshal into the release answer");
  if (!json) return base::fail(json.error());
  std::string version, setupURL;
  base::JsonFields fields(*json);
  fields.text("version", version).text("setupUrl", setupURL);
  if (auto st = fields.status(); !st) return base::fail(st.error());
  if (!validVersion(version)) return base::fail("更新服务器返回了无效版本");
  update.LatestVersion = version;
  // Only a strictly newer version counts, so a server offering the same or an older version yields
  // Available false and no SetupURL.
  update.Available = compareVersion(version, kVersion) > 0;
  if (update.Available) {
    // The setup address is checked only when an update is offered; when none is offered it is
    // neither checked nor kept.
    if (auto st = requireSameHTTPSOrigin(server, setupURL); !st) return base::fail(st.error());
    update.SetupURL = setupURL;
  }
  return update;
}

}  // namespace

bool installedByPackageManager(std::string_view programPath) {
  // "/usr/bin/x" is packaged; "/usr/local/bin/x" and "/opt/x" are not.
  return programPath.starts_with("/usr/") && !programPath.starts_with("/usr/local/");
}

base::Status requireSelfUpdate(std::string_view programPath) {
  if (installedByPackageManager(programPath)) return base::fail(kPackagedUpdate);
  return {};
}

base::Status requireSelfUpdate() {
  // The running program's own file, links resolved by the kernel.
  auto self = base::selfExecutable();
  if (!self) return base::fail(self.error());
  return requireSelfUpdate(*self);
}

base::OrderedJson DesktopUpdate::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["currentVersion"] = CurrentVersion;
  j["latestVersion"] = LatestVersion;
  j["available"] = Available;
  // setupUrl appears only when decodeRelease kept one, which happens only when Available is true.
  if (!SetupURL.empty()) j["setupUrl"] = SetupURL;
  return j;
}

bool validVersion(std::string_view text) {
  auto parts = splitDots(text);
  if (parts.size() != 3) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    // Part by part by numeric value, so "1.2.10" is newer than "1.2.9"; with three parts on both
    // sides the length tie-break below gives 0 for equal versions.
    if (int c = compareNumber(pa[i], pb[i]); c != 0) return c;
  }
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

base::Status requireSameHTTPSOrigin(std::string_view baseText, std::string_view address) {
  auto b = base::parseUrl(baseText);
  auto a = base::parseUrl(address);
  // Only the host is compared, without regard to letter case; the address must also use https,
  // carry no user part and have a host, while the base's scheme is not checked.
  if (!b || !a || a->scheme != "https" || a->hasUser || a->host.empty() ||
      base::toLowerASCII(a->host) != base::toLowerASCII(b->host)) {
    return base::fail(kUnsafeAddress);
  }
  return {};
}

base::Result<base::http::Response> getFollowing(base::http::Client& client, const base::Context& ctx, std::string url,
                                                int maxRedirects, std::string_view tooMany,
                                                const std::function<base::Status(const std::string&)>& allow,
                                                const base::http::ResponseHandler& handler) {
  for (int redirects = 0;; ++redirects) {
    bool redirected = false;
    base::http::ResponseHandler step;
    step.onHeaders = [&](const base::http::Response& r) {
      // A 3xx status counts as a redirect only when it carries a Location header; returning false
      // here keeps the redirect's body from reaching the caller's handler.
      redirected = isRedirect(r.status) && base::http::header(r.headers, "Location").has_value();
      if (redirected) return false;
      return handler.onHeaders ? handler.onHeaders(r) : true;
    };
    step.onBody = handler.onBody;
    base::http::Request request;
    request.url = url;
    auto response = client.send(ctx, request, step);
    // A transport failure or a final, non-redirect response ends the loop as it is.
    if (!response || !redirected) return response;
    // Redirect refusals name the request they ended, as a transport error would.
    auto refuse = [&](std::string_view text) { return base::failWrap("GET " + url + ": %w", base::Error(std::string(text))); };
    // redirects counts those already followed, so with maxRedirects 10 the eleventh redirect is
    // refused.
    if (redirects >= maxRedirects) return refuse(tooMany);
    auto next = resolveLocation(url, *base::http::header(response->headers, "Location"));
    if (!next) return base::failWrap("GET " + url + ": %w", next.error());
    // allow sees each resolved target before it is requested, so a refused target is never
    // contacted.
    if (auto st = allow(*next); !st) return refuse(st.error().message());
    url = *next;
  }
}

base::Result<DesktopUpdate> CheckDesktopUpdate(const base::Context& ctx, std::string_view serverText) {
  DesktopUpdate update;
  // Not even a question to the update server: its answer could only offer a setup program.
  if (auto st = requireSelfUpdate(); !st) return base::fail(st.error());
  auto server = NormalizeServer(serverText);
  if (!server) return base::fail(server.error());
  base::http::Client client;
  base::Context limited = ctx.withTimeout(std::chrono::seconds(8));
  std::string body;
  constexpr size_t kLimit = 1 << 20;
  base::http::ResponseHandler handler;
  handler.onBody = [&](std::string_view piece) {
    // Appends only up to one byte past the cap; reaching kLimit + 1 bytes makes the handler return
    // false.
    body.append(piece.substr(0, std::min(piece.size(), kLimit + 1 - body.size())));
    return body.size() <= kLimit;
  };
  auto response = getFollowing(client, limited, *server + "/api/client/releases/latest", 10,
                               "stopped after 10 redirects", [](const std::string&) { return base::Status{}; }, handler);
  if (!response) return base::fail(response.error());
  // Any final status other than 200 fails, with the status number in the message.
  if (response->status != 200) return base::fail(base::format("检查更新失败：HTTP %s", {std::to_string(response->status)}));
  return decodeRelease(update, body, *server);
}

std::vector<std::string> setupArguments(int pid, std::string_view language, const std::string& programDir) {
  // For pid 1234 and language "en" this gives "--update --wait-pid 1234 --restart --language en";
  // the folder options are added only when an install record loads.
  std::vector<std::string> args{"--update", "--wait-pid", std::to_string(pid), "--restart", "--language",
                                std::string(language)};
  LoadedRecord loaded = loadRecord(programDir);
  if (loaded.status) {
    args.push_back("--dir");
    args.push_back(programDir);
    // Marks an install whose record says it was not integrated, so the setup can keep that choice.
    if (!loaded.record.Integrated) args.push_back("--no-integrate");
  }
  return args;
}

base::Status StartDesktopUpdate(const std::string& path, std::string_view sha256, std::string_view language) {
  if (auto st = requireSelfUpdate(); !st) return st;
  auto bytes = base::readFile(path);
  if (!bytes) return base::fail(bytes.error());
  // The file is read and hashed again right before it starts, so a change made after the download
  // is caught; hex letter case is ignored in the comparison.
  std::string actual = base::hexEncode(base::bytesOf(base::sha256(*bytes)));
  if (base::toLowerASCII(actual) != base::toLowerASCII(std::string(sha256))) {
    return base::fail("安装包已发生变化，请重新下载更新");
  }
  auto self = base::selfExecutable();
  if (!self) return base::fail(self.error());
  // Passes this process's id, so the setup can wait for it to end before it replaces the program
  // in the running program's folder.
  auto started = base::startDetached(path, setupArguments(base::processID(), language, base::dirName(*self)));
  if (!started) return base::fail(started.error());
  return {};
}

}  // namespace kestil::client
