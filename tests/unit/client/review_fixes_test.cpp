// Small faults found on review, one table each: standard reason phrases,
// escaped file IDs in links, and the English of the code-sent notice.
#include <gtest/gtest.h>

#include "base/error.h"
#include "client/core/api_requests.h"
#include "client/download/download.h"
#include "client/text/language.h"

using namespace kestil;
using namespace kestil::client;

TEST(ReviewFixes, EveryStandardStatusHasItsReasonPhrase) {
  struct Row {
    int status;
    const char* phrase;
  } rows[] = {
      {102, "Processing"},       {103, "Early Hints"},       {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},           {305, "Use Proxy"},
      {506, "Variant Also Negotiates"}, {510, "Not Extended"}, {404, "Not Found"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(reasonPhrase(r.status), r.phrase);
    // The message is never the bare status.
    EXPECT_EQ(responseError(r.status, "").message(), std::string(r.phrase) + "（HTTP " + std::to_string(r.status) + "）");
  }
  EXPECT_EQ(reasonPhrase(599), "");
}

TEST(ReviewFixes, EscapedFileIDsAreDecodedBeforeTheyAreChecked) {
  struct Row {
    const char* link;
    const char* id;  // nullptr: refused
  } rows[] = {
      {"https://h.example/d/abc%2D123", "abc-123"},
      {"https://h.example/d/abc-123", "abc-123"},
      {"https://h.example/d/abc%2F123", nullptr},  // a slash once decoded
      {"https://h.example/d/ab%2", nullptr},       // not an escape at all
      {"https://h.example/d/abc%20123", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    auto got = parseDownloadLink(r.link, "https://h.example");
    if (!r.id) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "请输入完整的 Kestil 下载链接或文件 ID");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->id, r.id);
    }
  }
}

TEST(ReviewFixes, CodeSentNoticeReadsAsWritten) {
  EXPECT_EQ(Translate("验证码已发送，请查看邮箱（10 分钟内有效）。", "en"),
            "Verification code sent. Check your email; it expires in 10 minutes.");
}
