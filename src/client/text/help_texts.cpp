// Whole texts made from the build's settings (default server, LAN host) that
// the translation table translates as they stand. They live apart from the
// interpreter and the configuration so that a program needing only the
// translation table, such as setup, links neither of them nor what they pull
// in (the HTTP client, the transfers, the thumbnails).
#include "client/text/help_texts.h"

#include "client/text/product.h"

namespace kestil::client {

std::string versionLine() { return std::string("kestil-desktop ") + kVersion; }

std::string apiKeyMessage() { return std::string("请输入文件 API Key（") + kKeyPrefix + " 开头）"; }

std::string upgradeURL() {
  return std::string(kDefaultServer) + "/client-releases/vo/linux-amd64/" + kVersion + "/Kestil-Desktop-" + kVersion +
         "-linux-x64-setup.run";
}

const std::string& helpText() {
  static const std::string text = std::string("Kestil Desktop — 聊天窗口和命令行\n") +
                                  "粘贴文件路径 → 上传；粘贴目录路径 → 发布目录；粘贴 /d/ 文件链接或 /sites/ 目录链接 → 下载。\n" +
                                  "登录 你的邮箱 / login EMAIL\n" + "服务器设置为 " + kDefaultServer +
                                  " / server URL\n" + "并行设为3 / parallel 3\n" +
                                  "继续 / resume；取消 / cancel；帮助 / help；退出 / exit\n" +
                                  "任务 / tasks：任务列表；继续 编号 / resume ID，取消 编号 / cancel ID\n" +
                                  "限速 下载 8M / limit down 8M；限速 上传 2M / limit up 2M；取消限速 / limit off\n" +
                                  "命令行：upload FILE，download LINK [-o FILE]，publish DIR，login EMAIL [--code CODE]\n" +
                                  "可选参数：--server URL、--parallel 1..16、--limit-rate 速率（如 8M）、--json（每行一个 JSON 事件）。窗口模式：window。\n" +
                                  "自然语言由当前服务器配置的 AI 解析；只把需要解析的任务文字发送给服务器。\n" +
                                  "文件访问密码、验证码及 API Key 请在单独输入框中填写。";
  return text;
}

const std::string& helpTextEnglish() {
  static const std::string text =
      "Kestil Desktop — chat and command line\n"
      "Paste a file path to upload, a folder path to share, or a download link to receive files.\n"
      "login EMAIL · server URL · parallel 3 · resume · cancel · help · exit\n"
      "tasks lists the tasks · resume ID · cancel ID\n"
      "limit down 8M · limit up 2M · limit off\n"
      "language en / language zh-CN\n"
      "Commands: upload FILE, download LINK [-o FILE], publish FOLDER, login EMAIL [--code CODE]\n"
      "Options: --server URL, --parallel 1..16, --language en|zh-CN, --limit-rate RATE (such as 8M), --json (one JSON "
      "event a line). Use window to open Desktop.\n"
      "Enter passwords, verification codes and API keys only at the separate prompt.";
  return text;
}

std::string serverErrorMessage() {
  return std::string("请输入服务器地址，例如 ") + kDefaultServer + " 或 http://" + kLanHost;
}

}  // namespace kestil::client
