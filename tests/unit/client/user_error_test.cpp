/*
 * Checks how transport failures become a sentence a person can act on, in Chinese and English,
 * with the transport's own text kept beneath it and as the cause. Other errors must pass through
 * UserError unchanged. LinkGone and linkGoneStatus are checked for 404 and 410 answers.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "client/core/user_error.h"
#include "client/text/language.h"

using namespace kestil;
using namespace kestil::client;

namespace {

// Attaches the endpoint that UserError puts in parentheses in its lead sentence, which is why
// every expected message names files.example:8443.
base::Error transport(base::ErrorKind kind, std::string text) {
  return base::Error(std::move(text), kind).withEndpoint("files.example:8443");
}

}  // namespace

// The transport's verdicts lead with what a person can do, in both languages,
// and the transport's own text stays under it and as the cause. A failed
// name lookup is made here, at the classification the engine reads, so no
// resolver is asked.
TEST(UserError, TransportFailuresLeadWithASentence) {
  // Serves as both the error's text and the expected tail of every message, so the transport's
  // words must appear unchanged after the line break.
  const std::string cause = "HEAD https://files.example:8443/d/x: Could not resolve host: files.example";
  struct Row {
    const char* what;
    base::Error err;
    base::ErrorKind kind;
    std::string zh;
    std::string en;
  } rows[] = {
      {"lookup", transport(base::ErrorKind::NameLookup, cause), base::ErrorKind::NameLookup,
       "无法连接服务器（files.example:8443）。请检查地址或网络连接。\n" + cause,
       "Cannot reach the server (files.example:8443). Check the address or your connection.\n" + cause},
      {"refused", transport(base::ErrorKind::ConnectFailed, cause), base::ErrorKind::ConnectFailed,
       "无法连接服务器（files.example:8443）。请检查地址或网络连接。\n" + cause,
       "Cannot reach the server (files.example:8443). Check the address or your connection.\n" + cause},
      {"refused under a wrapper", base::Error::wrap("目录下载在 a.txt 处停止：%w", transport(base::ErrorKind::ConnectFailed, cause)),
       base::ErrorKind::ConnectFailed,
       "无法连接服务器（files.example:8443）。请检查地址或网络连接。\n目录下载在 a.txt 处停止：" + cause,
       "Cannot reach the server (files.example:8443). Check the address or your connection.\nFolder download stopped at "
       "a.txt: " + cause},
      {"certificate", transport(base::ErrorKind::CertificateRefused, cause), base::ErrorKind::CertificateRefused,
       "服务器的证书被拒绝。\n" + cause, "The server's certificate was refused.\n" + cause},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Converted once; the result must still answer to the row's kind, and the untouched original
    // must be reachable as its cause.
    base::Error shown = UserError(r.err);
    EXPECT_EQ(shown.message(), r.zh);
    EXPECT_TRUE(shown.is(r.kind));
    ASSERT_NE(shown.cause(), nullptr);
    EXPECT_EQ(shown.cause()->message(), r.err.message());
    EXPECT_EQ(UserError(shown).message(), r.zh) << "a second pass changes nothing";
    // LocalizeError renders the same error in English, including the wrapper's own words, as the
    // row wrapped with "目录下载在 a.txt 处停止" shows.
    EXPECT_EQ(LocalizeError(shown, "en").message(), r.en);
  }
}

TEST(UserError, OtherErrorsStayAsTheyAre) {
  // Plain text, an API answer, a lost connection and a cancellation get no lead sentence, so their
  // messages come back unchanged.
  for (const base::Error& err : std::vector<base::Error>{base::Error("目录为空"), base::Error::apiError(400, "文件名无效。", "invalid_filename"),
                                  base::Error("lost", base::ErrorKind::ConnectionLost), base::cancelledError()}) {
    EXPECT_EQ(UserError(err).message(), err.message());
  }
}

TEST(UserError, AGoneLinkSaysSoAndKeepsTheServersAnswer) {
  base::Error gone = LinkGone(base::Error("下载检查失败：HTTP 404"));
  EXPECT_EQ(gone.message(), "这个链接不存在或已过期。\n下载检查失败：HTTP 404");
  EXPECT_EQ(LocalizeError(gone, "en").message(), "This link does not exist or has expired.\nDownload check failed: HTTP 404");
  // An API error passed through LinkGone keeps its status, and its English form ends with the
  // status and code in parentheses.
  base::Error site = LinkGone(base::Error::apiError(410, "站点已过期。", "site_expired"));
  ASSERT_NE(site.api(), nullptr);
  EXPECT_EQ(site.api()->status, 410);
  EXPECT_EQ(LocalizeError(site, "en").message(),
            "This link does not exist or has expired.\nThe folder has expired. (HTTP 410, site_expired)");
  // Only 404 and 410 count as a gone link; 403 does not.
  EXPECT_TRUE(linkGoneStatus(404));
  EXPECT_TRUE(linkGoneStatus(410));
  EXPECT_FALSE(linkGoneStatus(403));
}
