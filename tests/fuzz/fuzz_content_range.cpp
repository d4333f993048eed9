// The headers of a 206 answer to a chunk request: the answer is used only when
// "Content-Range" names exactly the range asked for and the file's size, the
// ETag is the probe's and Content-Length is the asked length. An independent
// reading of the same headers must come to the same verdict.
#include <strings.h>

#include <charconv>

#include "client/download/download.h"
#include "fuzz_support.h"

namespace {

constexpr int64_t kFirst = 8388608, kLast = 16777215, kSize = 20000000;
constexpr std::string_view kETag = "\"e-1\"";

std::optional<std::string_view> firstHeader(const kestil::base::http::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return std::string_view(v);
  }
  return std::nullopt;
}

// Digits only, no sign, no leading zero unless the number is 0.
std::optional<int64_t> canonical(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s[0] == '-') return std::nullopt;
  return n;
}

bool exactRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  return canonical(v.substr(0, dash)) == kFirst && canonical(v.substr(dash + 1, slash - dash - 1)) == kLast &&
         canonical(v.substr(slash + 1)) == kSize;
}

bool rightLength(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && n == kLast - kFirst + 1;
}

}  // namespace

// One header a line, "Name: value".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestil;
  std::string_view text = fuzz::text(data, size);
  base::http::Headers headers;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  const bool accepted = client::rangeAnswerMatches(headers, kFirst, kLast, kSize, kETag);
  auto range = firstHeader(headers, "Content-Range");
  auto tag = firstHeader(headers, "ETag");
  auto length = firstHeader(headers, "Content-Length");
  const bool expected = range && exactRange(*range) && tag && *tag == kETag && length && rightLength(*length);
  fuzz::require(accepted == expected, "the verdict of an independent reading");
  return 0;
}
