/*
 * Checks the language helpers: mapping language names to a supported code, reading the system
 * language from the locale variables, translating Chinese messages into English by pattern, and
 * localising errors, API errors included. Most tests are tables of input and expected output.
 * Every translation row is also checked to stay unchanged under zh-CN and to be unchanged when its
 * English output is translated again.
 */
#include <gtest/gtest.h>

#include "client/files/walk.h"
#include "client/interpreter/interpreter.h"
#include "client/text/language.h"
#include "client/text/help_texts.h"

using namespace kestil;
using namespace kestil::client;

// Any Chinese variant, traditional ones included, maps to zh-CN, and any English variant maps to
// en. Other names and the empty string give an empty result.
TEST(NormalizeLanguage, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"ZH_tw", "zh-CN"}, {"zh-Hant", "zh-CN"}, {"中文", "zh-CN"}, {" 简体中文 ", "zh-CN"}, {"zh", "zh-CN"},
      {"en-GB", "en"},    {"EN_us", "en"},      {"English", "en"}, {"fr", ""},             {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(NormalizeLanguage(r.in), r.out);
    // *r.out is false only for an empty expected value, and then NormalizeLanguageOr must return
    // its fallback.
    EXPECT_EQ(NormalizeLanguageOr(r.in, "fallback"), *r.out ? r.out : "fallback");
  }
}

// LC_ALL takes precedence over LC_MESSAGES, which takes precedence over LANG, and an empty
// variable is skipped. "C", an unset locale and an unsupported one all give en.
TEST(SystemLanguage, ReadsTheLocaleVariablesInOrder) {
  struct Row {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  } rows[] = {
      {"", "", "zh_CN.UTF-8", "zh-CN"},     {"en_US.UTF-8", "", "zh_CN.UTF-8", "en"},
      {"", "zh_TW", "en_US", "zh-CN"},      {"C", "", "zh_CN.UTF-8", "en"},
      {"", "", "", "en"},                   {"", "", "de_DE@euro", "en"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.lcAll) + "|" + r.lcMessages + "|" + r.lang);
    // The third argument 1 overwrites the value, so each row replaces the variables the previous
    // row set.
    setenv("LC_ALL", r.lcAll, 1);
    setenv("LC_MESSAGES", r.lcMessages, 1);
    setenv("LANG", r.lang, 1);
    EXPECT_EQ(SystemLanguage(), r.want);
  }
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
}

// Patterns carry their values into the English text unchanged, Chinese file names included.
// Different wordings of a limit message choose different English rows.
TEST(Translate, ExactPatternsAndSpecialCases) {
  struct Row {
    std::string zh;
    std::string en;
  } rows[] = {
      {"正在批量上传", "Uploading files"},
      {"正在读取并校验：报告 2024.pdf", "Reading and checksumming: 报告 2024.pdf"},
      {"目录下载完成：/home/u/相册（12 个文件，跳过 3 个相同文件）", "Folder downloaded: /home/u/相册 (12 files, 3 identical files skipped)"},
      {"文件大小超出限制：当前 3.0 GB，最多允许 2.0 GB。", "File too large: 3.0 GB. Limit: 2.0 GB."},
      {"文件大小超出限制：当前 3.0 GB，最多允许 1.0 GB。注册/登录后可上传更大的文件，单文件最多 50 GB。请点击“登录”或输入“注册”。",
       "File too large: 3.0 GB. Anonymous limit: 1.0 GB. Sign in or register to upload files up to 50 GB."},
      {"安装未完成：该任务正被另一个客户端使用", "Installation did not complete: Another client is using this task."},
      {"安装 Kestil Desktop 1.0.22\n\n包含聊天窗口和命令行。\n安装目录：/opt/k\n\n将为当前用户创建快捷方式和卸载入口。是否继续？",
       "Install Kestil Desktop 1.0.22\n\nIncludes the chat window and command line.\nInstall location: /opt/k\n\nCreate shortcuts and an uninstall entry for this user. Continue?"},
      {"上传和下载并行数已设为 8。", "Upload and download connections set to 8."},
      // The limits of a site, worded with the files room's number.
      {tooManySiteFiles(), "This version shares at most 300 files at a time."},
      {selectionSizeRefused(), "Choose 2–300 files or folders."},
      {"下载检查失败：HTTP 503", "Download check failed: HTTP 503"},
      {"连接已停滞：60 秒没有数据传输，已停止；进度已保留，可以稍后继续",
       "The connection stalled: no data moved for 60 seconds, so it was stopped. Progress was kept; you can resume later."},
      {"磁盘空间不足：下载需要 3.0 GB，目标位置只剩 1.5 GB",
       "Not enough disk space: the download needs 3.0 GB, but only 1.5 GB is free at the target."},
      {"请输入服务器地址，例如 https://kestil.example 或 http://fileserver",
       "Enter a server URL, such as https://kestil.example or http://hostname."},
      {"请输入文件 API Key（ksk_ 开头）", "Enter a file API key starting with ksk_."},
      {helpText(), helpTextEnglish()},
      // Unknown texts stay Chinese; a line break stops a pattern without (?s).
      {"没有这条", "没有这条"},
      {"保存到：a\nb", "保存到：a\nb"},
  };
  // Each row is checked three ways: zh to English, zh left alone under zh-CN, and English left
  // alone when translated to en.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.zh);
    EXPECT_EQ(Translate(r.zh, "en"), r.en);
    EXPECT_EQ(Translate(r.zh, "zh-CN"), r.zh);
    // Translating English again changes nothing.
    EXPECT_EQ(Translate(r.en, "en"), r.en);
  }
}

// The wrapped API error is translated through its cause, and the status is appended as "(HTTP
// 413)". The API details stay reachable through api().
TEST(LocalizeError, APIErrorsAndTranslatedErrors) {
  base::Error noCode = base::Error::apiError(413, "文件大小超出限制：当前 3 GB，最多允许 2 GB。");
  base::Error wrapped = base::Error::wrap("上传失败：%w", noCode);
  base::Error en = LocalizeError(wrapped, "en");
  EXPECT_EQ(en.message(), "File too large: 3 GB. Limit: 2 GB. (HTTP 413)");
  ASSERT_NE(en.api(), nullptr);
  EXPECT_EQ(en.api()->status, 413);

  // With a code the suffix holds both, "(HTTP 403, quota)", and an untranslatable message stays as
  // written.
  base::Error withCode = base::Error::apiError(403, "forbidden", "quota");
  EXPECT_EQ(LocalizeError(withCode, "en").message(), "forbidden (HTTP 403, quota)");

  // Translating a plain error keeps its ErrorKind, so callers can still test is(TaskLocked).
  base::Error cancelled("该任务正被另一个客户端使用", base::ErrorKind::TaskLocked);
  base::Error t = LocalizeError(cancelled, "en");
  EXPECT_EQ(t.message(), "Another client is using this task.");
  EXPECT_TRUE(t.is(base::ErrorKind::TaskLocked));

  // Under zh-CN the message is unchanged and the very same cause object is kept.
  base::Error zh = LocalizeError(wrapped, "zh-CN");
  EXPECT_EQ(zh.message(), wrapped.message());
  EXPECT_EQ(zh.cause(), wrapped.cause());
}

TEST(Translate, CodeSentNoticeReadsAsWritten) {
  EXPECT_EQ(Translate("验证码已发送，请查看邮箱（10 分钟内有效）。", "en"),
            "Verification code sent. Check your email; it expires in 10 minutes.");
}

// English rows are written with ASCII punctuation: a full-width colon, comma,
// bracket or stop in one shows a Chinese layout inside an English sentence.
TEST(Translate, EnglishRowsUseASCIIPunctuation) {
  // More than 300 English rows are scanned, so an empty or truncated table fails at once.
  const std::vector<std::string> rows = englishRows();
  ASSERT_GT(rows.size(), 300u);
  for (const std::string& en : rows) {
    for (std::string_view mark : {"：", "，", "（", "）", "。", "；", "！", "？", "、", "“", "”"}) {
      EXPECT_EQ(en.find(mark), std::string::npos) << "\"" << mark << "\" in: " << en;
    }
  }
  // The texts that carry values, filled, come out the same way.
  for (const char* zh : {"下载完成：/tmp/a（1）.txt", "目录下载完成：/d（2 个文件，跳过 0 个相同文件）",
                         "找不到文件或文件夹：/tmp/x", "站点路径重复：a/b",
                         "有效期超出服务器允许的范围（最多 720 小时）。"}) {
    const std::string en = Translate(zh, "en");
    for (std::string_view mark : {"：", "，", "。"}) EXPECT_EQ(en.find(mark), std::string::npos) << en;
  }
  // The label separator follows the language: ASCII colon and space for English, a full-width
  // colon for Chinese.
  EXPECT_EQ(LabelSeparator("en"), ": ");
  EXPECT_EQ(LabelSeparator("zh-CN"), "：");
}

// A refusal whose code the client knows reads in English by its code, with
// the status, the code and the server's own words kept; in Chinese it stays
// as the server wrote it.
TEST(Translate, ARefusalReadsInEnglishByItsCode) {
  // A known code chooses the English sentence. When the server's words differ from it, a second
  // line carries them, translated where a pattern matches and raw otherwise, as in the
  // invalid_size row. An unknown code or no code falls back to the server's words with the status
  // suffix.
  struct Row {
    base::Error err;
    std::string en;
  } rows[] = {
      {base::Error::apiError(401, "验证码无效或已过期，请重新获取。", "invalid_code"),
       "The verification code is wrong or has expired. Request a new code. (HTTP 401, invalid_code)"},
      {base::Error::apiError(400, "文件名无效。", "invalid_filename"),
       "The file name is not allowed. Rename the file and try again. (HTTP 400, invalid_filename)\n"
       "The file name is not allowed."},
      {base::Error::apiError(400, "站点路径无效：a/../b", "invalid_path"),
       "A path in the folder is not allowed. (HTTP 400, invalid_path)\nA path in the folder is not allowed: a/../b"},
      {base::Error::apiError(400, "某个新的说法", "invalid_size"),
       "Choose a regular file that is not empty. (HTTP 400, invalid_size)\n某个新的说法"},
      {base::Error::apiError(418, "I'm a teapot", "teapot"), "I'm a teapot (HTTP 418, teapot)"},
      {base::Error::apiError(502, "网关错误"), "网关错误 (HTTP 502)"},
      {base::Error::wrap("目录下载在 a.txt 处停止：%w", base::Error::apiError(410, "文件已过期。", "file_expired")),
       "Folder download stopped at a.txt: The file has expired. (HTTP 410, file_expired)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err.message());
    EXPECT_EQ(LocalizeError(r.err, "en").message(), r.en);
    EXPECT_EQ(LocalizeError(r.err, "zh-CN").message(), r.err.message());
  }
}
