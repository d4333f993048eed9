/*
 * Runs the setup program: it reads the command line, settles the language, the options, its own
 * executable path and an absolute target directory, then runs either the install or the uninstall
 * flow. Flow holds that shared state, and each step reports through fail(). In silent mode fail()
 * writes to stderr; otherwise it shows a dialog. Install has a fixed order: confirm, load the
 * payload embedded in this executable, check the directory, close running clients, ensure the
 * runtime, copy, and optionally restart the window program.
 */
#include "clientinstall/setup.h"

#include <iostream>

#include "base/files.h"
#include "base/process.h"
#include "client/text/product.h"
#include "client/files/install_record.h"
#include "client/text/language.h"
#include "clientinstall/dialogs.h"
#include "clientinstall/install.h"
#include "clientinstall/integrate.h"
#include "clientinstall/options.h"
#include "clientinstall/payload.h"
#include "clientinstall/running_clients.h"
#include "clientinstall/runtime.h"

namespace kestil::clientinstall {

namespace {

struct Flow {
  SetupOptions opt;
  std::string language;
  std::string self;
  std::string dir;

  // Every failure path returns this value directly as the exit status 1. The localized text goes
  // to stderr when silent; otherwise an error dialog shows it.
  int fail(const base::Error& err) const {
    if (opt.silent) {
      std::cerr << client::LocalizeError(err, language).message() << "\n";
    } else {
      showMessage(MessageStyle::Error, "安装未完成：" + err.message(), language);
    }
    return 1;
  }
  bool ask(MessageStyle style, const std::string& text) const { return showMessage(style, text, language); }
  int uninstall() const;
  int install() const;
  bool confirmClose(const std::vector<RunningClient>& clients) const;
};

// The payload travels inside the setup executable itself: read the image, find the embedded
// archive, unpack it. The first failing step's error is passed on unchanged.
base::Result<PayloadFiles> loadPayload(const std::string& self) {
  auto image = base::readFile(self);
  if (!image) return base::fail(image.error());
  auto zip = embeddedPayload(*image);
  if (!zip) return base::fail(zip.error());
  return unpackPayload(*zip);
}

int Flow::uninstall() const {
  // Declining exits with 0, the same as success, so a refusal is not reported as an error.
  if (!opt.silent && !ask(MessageStyle::Question, "卸载 Kestil Desktop？\n登录凭据与未完成传输记录将保留。")) return 0;
  auto kept = Uninstall(dir, opt.noIntegrate);
  if (!kept) return fail(kept.error());
  // An empty list of kept paths means nothing needed to be left behind.
  if (kept->empty()) {
    if (!opt.silent) ask(MessageStyle::Information, "Kestil Desktop 已卸载，账户配置和传输进度已保留。");
    return 0;
  }
  // What the user replaced or changed after setup stays; they decide.
  std::string list;
  // Each kept path gets a line of its own, so paths a and b give "\na\nb".
  for (const std::string& path : *kept) list += "\n" + path;
  const std::string text = base::format(
      "Kestil Desktop 已卸载。以下位置的文件在安装后被替换或修改过，已保留原样：%s\n如果不再需要，请自行删除。", {list});
  // Kept files are not a failure, so the exit status stays 0 even in silent mode.
  if (opt.silent) std::cerr << client::Translate(text, language) << "\n";
  else ask(MessageStyle::Warning, text);
  return 0;
}

bool Flow::confirmClose(const std::vector<RunningClient>& clients) const {
  // A silent run never agrees to end processes, so CloseRunningClients treats the close as
  // declined.
  if (opt.silent) return false;
  std::string list;
  for (const RunningClient& c : clients) {
    if (!list.empty()) list += "\n";
    // The list goes into the translated message as it stands, so its
    // brackets follow the message language.
    const char* line = language == "en" ? "%s (PID %s)" : "%s（PID %s）";
    list += base::format(line, {base::baseName(c.Path), std::to_string(c.PID)});
  }
  return ask(MessageStyle::Warning, "检测到 Kestil 客户端正在运行：\n\n" + list +
                                        "\n\n继续安装将结束这些客户端，正在进行的传输会中断。\n登录信息和已保存的传输进度会保留。\n\n"
                                        "是否关闭旧客户端并继续安装？");
}

int Flow::install() const {
  // An update runs without the opening question, as a silent run does.
  if (!opt.silent && !opt.update) {
    std::string question = std::string("安装 Kestil Desktop ") + client::kVersion + "\n\n包含聊天窗口和命令行。\n安装目录：" +
                           dir + "\n\n将为当前用户创建快捷方式和卸载入口。是否继续？";
    if (!ask(MessageStyle::Question, question)) return 0;
  }
  // The payload is loaded before any check or process is touched, so an unreadable setup stops
  // before clients are closed.
  auto files = loadPayload(self);
  if (!files) return fail(files.error());
  if (auto st = CheckInstallDirectory(dir); !st) return fail(st.error());
  auto closed = CloseRunningClients(dir, [this](const std::vector<RunningClient>& c) { return confirmClose(c); });
  if (!closed) {
    // A declined close fails with status 1 in silent mode but counts as the user's choice (0) when
    // interactive.
    if (!isInstallCancelled(closed.error())) return fail(closed.error());
    if (opt.silent) return fail(base::Error("客户端正在运行，静默安装不会结束进程；请先关闭客户端或使用交互安装"));
    return 0;
  }
  // The runtime is only ensured when the install integrates with the desktop.
  if (!opt.noIntegrate) {
    if (auto st = EnsureRuntime(*files); !st) return fail(st.error());
  }
  if (auto st = Install(dir, self, *files, opt.noIntegrate); !st) return fail(st.error());
  // After installing, the window program is started detached from the new directory.
  if (opt.restart) {
    if (auto pid = base::startDetached(base::joinPath(dir, kWindowProgram), {}); !pid) return fail(pid.error());
  }
  if (!opt.silent && !opt.update) {
    ask(MessageStyle::Information,
        "安装完成！\n\n桌面和应用程序菜单：Kestil Desktop\n命令行：kestil-desktop（新开终端后生效）");
  }
  return 0;
}

}  // namespace

int RunSetup(const std::vector<std::string>& args) {
  Flow flow;
  // The language is settled before parsing, so usage and parse errors are printed in it.
  flow.language = setupLanguage(args);
  auto parsed = parseSetupOptions(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << "\n" << setupUsage(flow.language);
    return 2;
  }
  if (parsed->help) {
    std::cout << setupUsage(flow.language);
    return 0;
  }
  flow.opt = *parsed;
  // Checked before waiting on any process, so a contradictory command line fails at once.
  if (flow.opt.update && flow.opt.uninstall) return flow.fail(base::Error("更新和卸载不能同时进行"));
  if (flow.opt.waitPid != 0) {
    if (auto st = waitForProcess(flow.opt.waitPid); !st) return flow.fail(st.error());
  }
  auto self = base::selfExecutable();
  if (!self) return flow.fail(self.error());
  flow.self = *self;
  std::string dir = flow.opt.dir;
  if (dir.empty()) {
    // Without an explicit directory, uninstall works on the folder holding this setup executable,
    // and install uses the default location.
    if (flow.opt.uninstall) {
      dir = base::dirName(flow.self);
    } else {
      auto def = defaultInstallDir();
      if (!def) return flow.fail(def.error());
      dir = *def;
    }
  }
  flow.dir = base::absolutePath(dir);
  return flow.opt.uninstall ? flow.uninstall() : flow.install();
}

}  // namespace kestil::clientinstall
