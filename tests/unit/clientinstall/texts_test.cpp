// Every Chinese text that the engine, the console, the window or setup can
// show must have an English form. The texts are read from the sources
// themselves, so a new message without a row in the translation table fails
// here, with its file and line, instead of reaching an English user in
// Chinese. The chat page's own word tables are checked by the page tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "client/interpreter/interpreter.h"
#include "client/core/config.h"
#include "client/text/language.h"
#include "client/text/help_texts.h"

using namespace kestil;
namespace fs = std::filesystem;

namespace {

// Chinese characters and CJK punctuation; full-width forms alone, such as
// the brackets of a value, do not make a text Chinese.
bool hasChinese(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 || (c & 0xF0) != 0xE0 || i + 2 >= text.size()) {
      ++i;
      continue;
    }
    char32_t cp = (c & 0x0F) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                  (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F)) return true;
    i += 3;
  }
  return false;
}

char unescaped(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case '0': return '\0';
    default: return c;
  }
}

struct Literal {
  std::string text;
  int line = 0;  // where the first of the joined literals starts
};

// The string literals of a C++ source, comments skipped and adjacent literals
// joined as the compiler joins them.
std::vector<Literal> literals(const std::string& src) {
  std::vector<Literal> out;
  bool joinNext = false;
  int line = 1;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      --i;  // the line break itself is counted below
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      if (end == std::string::npos) break;
      line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(i),
                                          src.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 1;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string text;
      for (++i; i < src.size() && src[i] != c; ++i) text += src[i] == '\\' ? unescaped(src[++i]) : src[i];
      if (c == '\'') {
        joinNext = false;
        continue;
      }
      if (joinNext) {
        out.back().text += text;
      } else {
        out.push_back(Literal{std::move(text), line});
      }
      joinNext = true;
      continue;
    }
    if (c == '\n') ++line;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    joinNext = false;
  }
  return out;
}

// The product's sources, as paths below the source root. The reference
// service is not a front end of this client, and the translation table itself
// holds the Chinese keys and patterns.
std::vector<std::string> productSources() {
  const fs::path root = KESTIL_SOURCE_DIR;
  std::vector<std::string> files;
  for (const char* top : {"src", "programs"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      std::string relative = entry.path().lexically_relative(root).generic_string();
      if (relative.starts_with("programs/kestil-devserver/") || relative == "src/client/text/language.cpp" ||
          relative == "src/client/text/server_texts.cpp") {
        continue;  // the translation tables themselves
      }
      files.push_back(std::move(relative));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A value in place of each %s, %d and %w, as the messages carry them.
std::string filled(std::string text) {
  for (const char* directive : {"%s", "%d", "%w"}) {
    for (size_t at = text.find(directive); at != std::string::npos; at = text.find(directive, at)) {
      text.replace(at, 2, directive[1] == 'w' ? "open /tmp/k: Permission denied" : "42");
    }
  }
  return text;
}

// Messages assembled from several literals and values, with sample values;
// each literal of them is covered by the assembled whole.
std::vector<std::string> assembledTexts() {
  return {
      client::helpText(),
      client::apiKeyMessage(),
      client::serverErrorMessage(),
      // The sentences that lead an error a person can act on are always
      // followed by the error itself.
      "无法连接服务器（127.0.0.1:9）。请检查地址或网络连接。\nGET http://127.0.0.1:9/api: connect refused",
      "服务器的证书被拒绝。\nGET https://k.example/api: certificate refused",
      "这个链接不存在或已过期。\nHTTP 404",
      std::string("安装 Kestil Desktop ") + client::kVersion +
          "\n\n包含聊天窗口和命令行。\n安装目录：/opt/k\n\n将为当前用户创建快捷方式和卸载入口。是否继续？",
      "检测到 Kestil 客户端正在运行：\n\nkestil-desktop (PID 42)\nkestil-desktop-window (PID 43)\n\n"
      "继续安装将结束这些客户端，正在进行的传输会中断。\n登录信息和已保存的传输进度会保留。\n\n是否关闭旧客户端并继续安装？",
      "缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 libwebkit2gtk-4.1-0，然后重新运行安装包",
      "服务器已保存：https://k.example。已切换到该服务器的凭据。",
      "已登录：a@b.example。凭据已在本机加密保存。",
      "无法启动窗口。请安装 WebKitGTK 4.1 后重试：https://webkitgtk.org/",
      "下载限速已取消",
      "上传限速已取消",
      "上传和下载限速已取消",
      "下载限速：8M/s",
      "上传限速：8M/s",
      "上传和下载限速：8M/s",
  };
}

// Chinese literals that are not shown as they stand, each for its reason.
const std::set<std::pair<std::string, std::string>> kNotShown = {
    // Words the interpreter and the console recognise in what the user types.
    {"src/client/interpreter/interpreter.cpp", "中文"},
    {"src/client/interpreter/interpreter.cpp", "帮助"},
    {"src/client/interpreter/interpreter.cpp", "版本"},
    {"src/client/interpreter/interpreter.cpp", "继续"},
    {"src/client/interpreter/interpreter.cpp", "继续上传"},
    {"src/client/interpreter/interpreter.cpp", "继续下载"},
    {"src/client/interpreter/interpreter.cpp", "继续发布"},
    {"src/client/interpreter/interpreter.cpp", "服务器设置为 "},
    {"src/client/interpreter/interpreter.cpp", "服务器设置为"},
    {"src/client/interpreter/interpreter.cpp", "服务器设为 "},
    {"src/client/interpreter/interpreter.cpp", "服务器地址设成 "},
    {"src/client/interpreter/interpreter.cpp", "服务器 "},
    {"src/client/interpreter/interpreter.cpp", "登录"},
    {"src/client/interpreter/interpreter.cpp", "注册"},
    {"src/client/interpreter/interpreter.cpp", "登录 "},
    {"src/client/interpreter/interpreter.cpp", "注册 "},
    {"src/client/interpreter/interpreter.cpp", "设置密钥"},
    {"src/client/interpreter/interpreter.cpp", "退出登录"},
    {"src/client/interpreter/interpreter.cpp", "上传 "},
    {"src/client/interpreter/interpreter.cpp", "上载 "},
    {"src/client/interpreter/interpreter.cpp", "发布目录 "},
    {"src/client/interpreter/interpreter.cpp", "发布 "},
    {"src/client/interpreter/interpreter.cpp", "下载 "},
    {"src/client/interpreter/interpreter.cpp", "升级"},
    {"src/client/interpreter/interpreter.cpp",
     "^(?:(?:上传|下载)?并行(?:数|数量)?(?:设为|设置为|设置成|为|=|[\\t\\n\\f\\r ])*|parallel[\\t\\n\\f\\r ]+)([0-9]+)$"},
    {"src/client/interpreter/interpreter.cpp", "^(resume|continue|继续|cancel|取消)[\\t ]+([0-9a-f]+)$"},
    {"src/client/interpreter/interpreter.cpp", "^(?:limit|限速)(?:[\\t ]+(down|up|下载|上传))?[\\t ]+([^\\t ]+)$"},
    {"src/client/core/settings.cpp", "不限"},
    {"src/clientcli/run.cpp", "退出"},
    {"src/clientinstall/dialogs_linux.cpp", "是"},
    // The Chinese side of texts whose English form is chosen beside them.
    {"src/clientinstall/dialogs_linux.cpp", " [y/N]（是/否）"},
    {"src/clientwindow/history_window.cpp", "Kestil · 历史任务"},
    {"src/client/sites/publish.cpp", "文件分享（"},
    {"src/client/sites/publish.cpp", " 个文件）"},
    {"src/client/core/sharing.cpp", "我通过 Kestil 分享了%s\n大小：%s"},
    {"src/client/core/sharing.cpp", " · %s 个文件"},
    {"src/client/core/sharing.cpp", "有效期至："},
    {"src/client/core/sharing.cpp", "文件已加密，请使用 Kestil 客户端下载；密码将另外告知。"},
    {"src/client/core/sharing.cpp", "已上传完成，可以下载"},
    {"src/client/core/sharing.cpp", "正在上传，完成后可下载"},
    {"src/client/core/sharing.cpp", "已上传完成，你可以把下面的信息发给接收方："},
    {"src/client/core/sharing.cpp", "正在上传，你也可以把下面的信息发给接收方："},
};

bool insideAssembled(const std::string& literal) {
  std::string pieces = literal;
  for (const char* directive : {"%s", "%d", "%w"}) {
    for (size_t at = pieces.find(directive); at != std::string::npos; at = pieces.find(directive, at)) {
      pieces.replace(at, 2, "\x01");
    }
  }
  for (size_t start = 0; start <= pieces.size();) {
    size_t end = std::min(pieces.find('\x01', start), pieces.size());
    std::string piece = pieces.substr(start, end - start);
    bool found = !hasChinese(piece);
    for (const std::string& whole : assembledTexts()) found = found || whole.find(piece) != std::string::npos;
    if (!found) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

TEST(Texts, EveryChineseLiteralHasAnEnglishForm) {
  for (const std::string& whole : assembledTexts()) {
    SCOPED_TRACE(whole);
    std::string english = client::Translate(whole, "en");
    EXPECT_FALSE(hasChinese(english)) << english;
  }
  const fs::path root = KESTIL_SOURCE_DIR;
  int checked = 0;
  std::string untranslated;
  std::string translatedTwice;
  for (const std::string& file : productSources()) {
    auto source = base::readFile((root / file).string());
    ASSERT_TRUE(source) << source.error().message();
    for (const Literal& literal : literals(*source)) {
      if (!hasChinese(literal.text) || kNotShown.contains({file, literal.text})) continue;
      ++checked;
      const std::string where = file + ":" + std::to_string(literal.line) + ": \"" + literal.text + "\"\n";
      std::string english = client::Translate(filled(literal.text), "en");
      if (!hasChinese(english)) {
        if (client::Translate(english, "en") != english) translatedTwice += where;
        continue;
      }
      if (!insideAssembled(literal.text)) untranslated += where;
    }
  }
  EXPECT_EQ(untranslated, "") << "these texts have no English row in src/client/text/language.cpp";
  EXPECT_EQ(translatedTwice, "") << "the English form of these texts must not translate again";
  EXPECT_GT(checked, 200) << "the sources were not found or not read";
}

TEST(SetupTexts, UninstallUpdateAndWrappedErrors) {
  struct Row {
    std::string zh;
    std::string en;
  } rows[] = {
      {"卸载 Kestil Desktop？\n登录凭据与未完成传输记录将保留。",
       "Uninstall Kestil Desktop?\nYour sign-in credentials and unfinished transfer records will be kept."},
      {"Kestil Desktop 已卸载，账户配置和传输进度已保留。",
       "Kestil Desktop has been uninstalled. Your account settings and transfer progress were kept."},
      {"安装未完成：请先关闭 Kestil 再卸载：open /k/kestil-desktop: Text file busy",
       "Installation did not complete: Close Kestil before uninstalling: open /k/kestil-desktop: Text file busy"},
      {"安装未完成：无法更新 README.txt，请先关闭 Kestil 窗口和命令行：rename /k/README.txt: text file busy",
       "Installation did not complete: Cannot update README.txt. Close the Kestil window and command line first: "
       "rename /k/README.txt: text file busy"},
      {"无法关闭 PID 4242，请手动关闭客户端：open /proc/4242: Permission denied",
       "Cannot close PID 4242. Close the client yourself: open /proc/4242: Permission denied"},
      {"检查更新失败：HTTP 503", "Update check failed: HTTP 503"},
      {"无法读取更新校验清单：not a JSON object", "Cannot read the update manifest: not a JSON object"},
      // A value that is not a number leaves the text as it came.
      {"检查更新失败：HTTP 5xx", "检查更新失败：HTTP 5xx"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.zh);
    EXPECT_EQ(client::Translate(r.zh, "en"), r.en);
    EXPECT_EQ(client::Translate(r.zh, "zh-CN"), r.zh);
  }
}

// A message made of a text of its own and the cause that stopped it reads in
// English as a whole: the cause is translated as well, and a value inside
// stays as it came, even one that looks like a known text.
TEST(Texts, ComposedMessagesTranslateEveryPart) {
  struct Row {
    std::string zh;
    std::string en;
  } rows[] = {
      {"目录下载在 f1.bin 处停止：下载文件标识或范围发生变化，已停止",
       "Folder download stopped at f1.bin: The file identifier or range changed during download. Stopped."},
      {"目录下载在 文件 处停止：open /d/文件: Permission denied",
       "Folder download stopped at 文件: open /d/文件: Permission denied"},
      {"无法读取所选路径 /home/a/x：lstat /home/a/x: No such file or directory",
       "Cannot read the selected path /home/a/x: lstat /home/a/x: No such file or directory"},
      {"无法读取更新校验清单：服务器返回了不同来源的地址，已停止以保护凭据",
       "Cannot read the update manifest: The server returned a URL from another origin. Stopped to protect your "
       "credentials."},
      {"需要输入：文件访问密码", "Input needed: File password"},
      {"客户端配置损坏：invalid JSON", "The client settings are damaged: invalid JSON"},
      {"安装未完成：无法关闭 PID 7，请手动关闭客户端：旧客户端尚未退出，请稍后重试",
       "Installation did not complete: Cannot close PID 7. Close the client yourself: The old client has not exited "
       "yet. Try again later."},
      // A message without its cause keeps its own sentence.
      {"目录仍在上传，正在等待完整目录；可以暂停后继续。",
       "The folder is still uploading. Waiting for the complete folder; you can pause and resume later."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.zh);
    EXPECT_EQ(client::Translate(r.zh, "en"), r.en);
    EXPECT_EQ(client::Translate(r.zh, "zh-CN"), r.zh);
    EXPECT_EQ(client::Translate(r.en, "en"), r.en);
  }
  // A wrapped error keeps its cause reachable after translation.
  base::Error cause("下载文件标识或范围发生变化，已停止");
  base::Error wrapped = base::Error::withCause("目录下载在 a/b 处停止：" + cause.message(), cause);
  base::Error english = client::LocalizeError(wrapped, "en");
  EXPECT_EQ(english.message(),
            "Folder download stopped at a/b: The file identifier or range changed during download. Stopped.");
  ASSERT_NE(english.cause(), nullptr);
  EXPECT_EQ(english.cause()->message(), wrapped.message());
}
