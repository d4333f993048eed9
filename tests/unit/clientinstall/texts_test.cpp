// Every message the setup program, the uninstaller and the desktop update can
// show must have an English form. The texts are read from the sources
// themselves, so a new message without a row in the translation table fails
// here instead of reaching an English user in Chinese.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "client/config.h"
#include "client/language.h"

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

// The string literals of a C++ source, comments skipped and adjacent literals
// joined as the compiler joins them.
std::vector<std::string> literals(const std::string& src) {
  std::vector<std::string> out;
  bool joinNext = false;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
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
        out.back() += text;
      } else {
        out.push_back(std::move(text));
      }
      joinNext = true;
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    }
    joinNext = false;
  }
  return out;
}

std::vector<std::string> setupSources() {
  const fs::path root = KESTIL_SOURCE_DIR;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root / "src/clientinstall")) {
    auto ext = entry.path().extension();
    if (ext == ".cpp" || ext == ".h") files.push_back(entry.path().string());
  }
  // The install record, the desktop update and the window's update functions.
  for (const char* name : {"src/client/install_record.cpp", "src/client/update.cpp", "src/client/desktop_download.cpp",
                           "src/clientwindow/update_bindings.cpp"}) {
    files.push_back((root / name).string());
  }
  return files;
}

// A value in place of each %s and %w, as the messages carry them.
std::string filled(std::string text) {
  for (const char* directive : {"%s", "%w"}) {
    for (size_t at = text.find(directive); at != std::string::npos; at = text.find(directive, at)) {
      text.replace(at, 2, directive[1] == 's' ? "42" : "open /tmp/k: Permission denied");
    }
  }
  return text;
}

// Messages that setup assembles from several literals, with sample values.
std::vector<std::string> assembledTexts() {
  return {
      std::string("安装 Kestil Desktop ") + client::kVersion +
          "\n\n包含聊天窗口和命令行。\n安装目录：/opt/k\n\n将为当前用户创建快捷方式和卸载入口。是否继续？",
      "检测到 Kestil 客户端正在运行：\n\nkestil-desktop (PID 42)\nkestil-desktop-window (PID 43)\n\n"
      "继续安装将结束这些客户端，正在进行的传输会中断。\n登录信息和已保存的传输进度会保留。\n\n是否关闭旧客户端并继续安装？",
      "缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 libwebkit2gtk-4.1-0，然后重新运行安装包",
  };
}

// Texts that are not messages: the usage's option help (printed before the
// language is known, like the console's option texts) and the Chinese-only
// yes/no hint and answer of the terminal prompt.
const std::set<std::string> kNotMessages = {
    "静默安装", "应用内更新", "等待旧窗口退出", "安装完成后启动客户端", "卸载", "仅解压程序，不创建快捷方式和注册卸载信息",
    "安装目录", " [y/N]（是/否）", "是",
};

bool insideAssembled(const std::string& literal) {
  std::string pieces = literal;
  for (const char* directive : {"%s", "%w"}) {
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

TEST(SetupTexts, EveryMessageHasAnEnglishForm) {
  for (const std::string& whole : assembledTexts()) {
    SCOPED_TRACE(whole);
    std::string english = client::Translate(whole, "en");
    EXPECT_FALSE(hasChinese(english)) << english;
  }
  int checked = 0;
  for (const std::string& file : setupSources()) {
    auto source = base::readFile(file);
    ASSERT_TRUE(source) << source.error().message();
    for (const std::string& literal : literals(*source)) {
      if (!hasChinese(literal) || kNotMessages.contains(literal)) continue;
      SCOPED_TRACE(file + ": " + literal);
      ++checked;
      std::string english = client::Translate(filled(literal), "en");
      if (!hasChinese(english)) {
        EXPECT_EQ(client::Translate(english, "en"), english) << "English must not translate again";
        continue;
      }
      EXPECT_TRUE(insideAssembled(literal)) << "no English row for this text";
    }
  }
  EXPECT_GT(checked, 40) << "the sources were not found or not read";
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
