/*
 * Pairs each text of the setup program, in Chinese, with its English as (source, English) rows.
 * setupRows is the only function and keeps no state, so any caller may read the table at any time
 * and as often as it likes. The Chinese side is the key and the English side is what an
 * English-language user reads, so the two strings of a row must say the same thing.
 */
#include "client/text/setup_texts.h"

namespace kestil::client {

// Builds a new vector on each call, so a caller may sort it or move from it freely. Keys carry
// their line breaks inside them: the completion message holds "\n\n" and then "\n", and its
// English keeps the same breaks in the same places, so the text lays out alike in either language.
std::vector<std::pair<std::string, std::string>> setupRows() {
  // Rows are kept verbatim, with no normalization of spaces or punctuation. Several keys end
  // without punctuation where the English adds a full stop, while menu entries and option help
  // stay bare in both languages.
  return {
      // Setup.
      {"Kestil Desktop 安装程序", "Kestil Desktop Setup"},
      {"安装完成！\n\n桌面和应用程序菜单：Kestil Desktop\n命令行：kestil-desktop（新开终端后生效）",
       "Installation complete!\n\nDesktop and application menu: Kestil Desktop\nCommand line: kestil-desktop (open a new terminal)."},
      {"目标目录不是 Kestil Desktop 安装目录，请选择空目录",
       "The target folder is not a Kestil Desktop installation. Choose an empty folder."},
      {"旧窗口仍在运行，请关闭 Kestil 后重试", "The old window is still running. Close Kestil and try again."},
      {"检测到客户端再次启动，请关闭后重新安装", "A client started again. Close it and run setup again."},
      // Setup on this system: the web view comes from a system package, and
      // commands are links in ~/.local/bin.
      {"缺少窗口所需的 WebKitGTK 运行库，请先安装系统软件包 libwebkit2gtk-4.1-0，然后重新运行安装包",
       "The WebKitGTK runtime the window needs is missing. Install the system package libwebkit2gtk-4.1-0, then run setup again."},
      {"无法确定主目录：HOME 未设置", "Cannot find the home folder: HOME is not set."},
      {"请先安装窗口所需的 WebKitGTK 4.1 运行库（libwebkit2gtk-4.1-0）",
       "Install the WebKitGTK 4.1 runtime the window needs (libwebkit2gtk-4.1-0) first."},
      // Setup's own checks, its uninstall flow and its menu entries.
      {"卸载 Kestil Desktop？\n登录凭据与未完成传输记录将保留。",
       "Uninstall Kestil Desktop?\nYour sign-in credentials and unfinished transfer records will be kept."},
      {"Kestil Desktop 已卸载，账户配置和传输进度已保留。",
       "Kestil Desktop has been uninstalled. Your account settings and transfer progress were kept."},
      {"更新和卸载不能同时进行", "Cannot update and uninstall at the same time."},
      {"客户端正在运行，静默安装不会结束进程；请先关闭客户端或使用交互安装",
       "Kestil clients are running, and a silent installation does not end them. Close the clients first or run setup interactively."},
      {"已取消安装，正在运行的客户端保持不变", "Installation cancelled. The running clients were left as they are."},
      {"客户端进程已发生变化，已停止安装，请重试", "A client process changed, so installation stopped. Try again."},
      {"旧客户端尚未退出，请稍后重试", "The old client has not exited yet. Try again later."},
      {"无效的安装目录", "Invalid installation folder."},
      {"安装记录不匹配", "The installation record does not match this folder."},
      {"安装包缺少程序文件，请运行发布构建脚本", "The installer is missing the program files. Run the release build script."},
      {"安装包文件路径或大小不正确", "The installer holds a file with an invalid path or size."},
      {"安装包包含重复文件", "The installer holds a duplicate file."},
      {"安装包过大", "The installer is too large."},
      {"安装文件清单不完整", "The installation file list is incomplete."},
      {"安装文件缺失", "An installation file is missing."},
      {"Kestil Desktop 命令行", "Kestil Desktop Command Line"},
      {"卸载 Kestil Desktop", "Uninstall Kestil Desktop"},
      {"通过 Kestil 服务器分享文件和文件夹", "Share files and folders through a Kestil server"},
      {"在终端中使用 Kestil Desktop", "Use Kestil Desktop in a terminal"},
      {"从本账户中移除 Kestil Desktop", "Remove Kestil Desktop from this account"},
      {"在 Kestil Desktop 中打开 kestil: 下载链接", "Open kestil: download links in Kestil Desktop"},
      // Setup's option help.
      {"静默安装", "Install silently"},
      {"应用内更新", "Update from within the client"},
      {"等待旧窗口退出", "Wait for the old window to exit"},
      {"安装完成后启动客户端", "Start the client after installing"},
      {"卸载", "Uninstall"},
      {"仅解压程序，不创建快捷方式和注册卸载信息", "Only unpack the programs; create no shortcuts or uninstall entry"},
      {"安装目录", "Installation folder"},
  };
}

}  // namespace kestil::client
