/*
 * Turns the client's Chinese messages into English when the chosen language normalizes to "en",
 * and returns them unchanged for any other language. Translate tries a fixed order: the whole help
 * text, the setup-failed prefix, an exact table, templates whose cause part is translated on its
 * own, the server-refusal form, and then regex rewrites, falling back to the text itself. Each
 * table is built once, on first use, in a function-local static, and the exact table merges four
 * row sources so that the first row for a key wins. englishRows collects every English side the
 * tables can produce, and LocalizeError applies Translate to a base::Error or base::Status.
 */
#include "client/text/language.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/pattern.h"
#include "base/utf8.h"
#include "client/text/help_texts.h"
#include "client/text/setup_texts.h"
#include "client/text/product.h"
#include "client/text/server_texts.h"

namespace kestil::client {

// Trims the text, turns '_' into '-' and lowercases ASCII, then maps by prefix. For example, "
// zh_TW " becomes "zh-tw", which starts with "zh" and so gives "zh-CN". "en_US" and "English" give
// "en". Any text that starts with "en", whatever follows, also gives "en". Anything else,
// including the empty string, gives "", which callers treat as "not recognized".
std::string NormalizeLanguage(std::string_view text) {
  std::string s = base::trimSpace(text);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  s = base::toLowerASCII(s);
  // toLowerASCII leaves these Chinese names untouched, so they are compared as the user typed
  // them. This check precedes the "zh" prefix check, but both give the same code.
  if (s == "中文" || s == "简体中文") return "zh-CN";
  if (s.starts_with("zh")) return "zh-CN";
  if (s == "english" || s.starts_with("en")) return "en";
  return "";
}

// Only the normalized form of text is checked. The fallback is returned exactly as passed and is
// not normalized itself.
std::string NormalizeLanguageOr(std::string_view text, std::string_view fallback) {
  std::string lang = NormalizeLanguage(text);
  return lang.empty() ? std::string(fallback) : lang;
}

// Whatever userLocaleName returns goes through NormalizeLanguage. A locale naming neither Chinese
// nor English yields "en".
std::string SystemLanguage() { return NormalizeLanguageOr(userLocaleName(), "en"); }

namespace {

// Keys are the Chinese texts exactly as the client emits them, and values are their English.
// Because the map is built from an initializer list, a repeated key keeps its first row. Two keys
// are built at run time: serverErrorMessage() and the API key prompt. The prompt is assembled the
// same way apiKeyMessage() builds it, so both keys equal the text the client shows for the current
// build settings.
std::unordered_map<std::string, std::string> buildExactTable() {
  // These are copied into std::string so that the rows below can build keys and values with
  // operator+.
  const std::string server = kDefaultServer;
  const std::string prefix = kKeyPrefix;
  return {
      // The task history and "resume ID" / "cancel ID".
      {"还没有任务记录", "No tasks yet."},
      {"下载限速已取消", "Download speed limit removed."},
      {"上传限速已取消", "Upload speed limit removed."},
      {"上传和下载限速已取消", "Upload and download speed limits removed."},
      {"任务记录（最新的在前；输入“继续 编号”或“取消 编号”处理暂停、失败或中断的任务）：",
       "Tasks, newest first. Type \"resume ID\" or \"cancel ID\" for a paused, failed or interrupted task:"},
      {"上传", "Upload"},
      {"目录上传", "Folder upload"},
      {"下载", "Download"},
      {"目录下载", "Folder download"},
      {"传输", "Transfer"},
      {"运行中", "running"},
      {"已完成", "completed"},
      {"已暂停", "paused"},
      {"失败", "failed"},
      {"已取消", "cancelled"},
      {"已中断", "interrupted"},
      {"这个任务正在运行，现在不能继续或取消；请等它结束，或先暂停它",
       "This task is running and cannot be resumed or cancelled now. Wait for it to finish, or pause it first."},
      {"这个任务已完成，无需继续或取消", "This task has finished. There is nothing to resume or cancel."},
      {"这个任务已取消；如需再次传输，请重新输入原来的命令",
       "This task was cancelled. To transfer again, type the original command."},
      {"这个任务的记录缺少继续所需的信息；请重新输入原来的命令",
       "This task's record lacks what resuming needs. Type the original command again."},
      // Multi-file and folder publishing.
      {"正在批量上传", "Uploading files"},
      {"没有可上传的文件", "There are no files to upload."},
      {"所选文件发生变化，请重试", "The selected files changed. Try again."},
      {"多文件上传记录损坏，请重新粘贴文件", "The multi-file upload record is damaged. Paste the files again."},
      {"正在发布目录", "Uploading folder"},
      {"目录为空", "The folder is empty."},
      // Encryption.
      {"设置文件加密密码（至少 6 个字符；密码另行告知接收方）",
       "Set an encryption password (6+ characters; share it separately)"},
      {"设置目录加密密码（至少 6 个字符；密码另行告知接收方）",
       "Set a folder encryption password (6+ characters; share it separately)"},
      {"输入文件解密密码", "Enter the file decryption password"},
      {"正在本地加密，密码不会发送给服务器", "Encrypting on this computer. The password is never sent to the server."},
      {"正在打包并加密目录", "Packing and encrypting the folder"},
      {"正在本地解密并校验文件", "Decrypting and verifying the file on this computer"},
      {"加密密码至少 6 个字符，最多 1024 字节",
       "Use an encryption password of at least 6 characters and at most 1024 bytes"},
      {"再次输入密码以确认", "Enter the password again to confirm"},
      {"两次输入的密码不一致", "The two passwords do not match."},
      {"密码不正确或加密文件已损坏", "The password is wrong or the encrypted file is damaged."},
      {"续传需要使用上次的加密密码", "Resuming needs the encryption password used last time."},
      // Share receipts.
      {"下载回执未能发送，文件传输不受影响。", "The download receipt could not be sent. The file transfer is not affected."},
      {"Kestil · 文件传输", "Kestil · File transfer"},
      {"Kestil · 历史任务", "Kestil · Task history"},
      {"只能打开本窗口下载的文件", "Only files this window downloaded can be opened here."},
      {"这个文件不能直接打开，请在文件夹中查看", "This file cannot be opened directly. Look at it in its folder."},
      {"无法打开文件", "Could not open the file."},
      // Window dialogs, bindings, clipboard and the file manager.
      {"选择要上传的文件", "Choose files to upload"},
      {"选择要发布的目录", "Choose a folder to share"},
      {"无法读取所选目录", "Cannot read the chosen folder."},
      {"无法读取所选文件路径", "Cannot read the paths of the chosen files."},
      {"剪贴板正被占用，请再按一次 Ctrl+V", "The clipboard is busy. Press Ctrl+V again."},
      {"无法读取剪贴板中的文件路径", "Cannot read file paths from the clipboard."},
      {"无效的本地路径", "Invalid local path."},
      {"路径不存在或无法访问", "The path does not exist or cannot be accessed."},
      {"无法打开文件管理器", "Cannot open the file manager."},
      {"无法定位此文件", "Cannot locate this file."},
      {"请先完成或暂停当前任务", "Finish or pause the current task first."},
      {"请先完成或暂停当前传输，再立即更新", "Finish or pause the current transfer before updating now."},
      {"取消", "Cancel"},
      {"选择", "Choose"},
      {"参数格式无效", "Invalid arguments."},
      {"此版本的窗口暂不支持自动更新", "This version of the window cannot update itself yet."},
      {"无法启动窗口。请在图形桌面中运行 Kestil Desktop。", "Cannot start the window. Run Kestil Desktop on a graphical desktop."},
      // Language.
      {"请选择简体中文或 English", "Choose Simplified Chinese or English."},
      // Configuration.
      {serverErrorMessage(), "Enter a server URL, such as " + server + " or http://hostname."},
      {"并行数量应为 1 到 16", "Parallel connections must be between 1 and 16."},
      {"自动重试时间应为 1 到 1440 分钟",
       "The automatic retry limit must be between 1 and 1440 minutes. Enter a whole number of minutes."},
      {"凭据损坏，请重新登录", "Saved credentials are invalid. Sign in again."},
      {"无法读取此电脑的凭据，请重新登录", "Cannot read credentials on this computer. Sign in again."},
      {"无法解密凭据，请重新登录", "Cannot decrypt credentials. Sign in again."},
      // Console progress line and prompt.
      {"文件", "Files"},
      {"跳过", "skipped"},
      {"进度", "Progress"},
      {"预计剩余", "Remaining"},
      {"预计完成", "Estimated finish"},
      {"预计剩余：计算中", "Remaining: calculating"},
      {"正在确认完成", "Verifying completion"},
      {"你", "You"},
      {"输入文件/目录路径或下载链接。输入“帮助”查看命令，“退出”结束。",
       "Paste a file/folder path or download link. Enter help for commands, exit to close."},
      // Folder download.
      {"正在下载目录", "Downloading folder"},
      {"这个站点没有可下载的文件", "This site has no files to download."},
      {"服务器返回了不安全的站点路径", "The server returned an unsafe path in the site."},
      {"服务器返回的站点文件大小不正确", "The server returned an invalid file size in the site."},
      {"站点中的文件链接指向另一个目录，不能作为文件下载",
       "A file link in the site points to another folder and cannot be downloaded as a file."},
      // The window's paused message.
      {"已暂停。输入“继续”可以恢复传输。", "Paused. Enter resume to continue the transfer."},
      // Texts that may arrive from elsewhere, such as server messages.
      {"正在传输", "Transferring"},
      {"请一次复制一个文件或文件夹；多个文件可放到同一目录后发送。",
       "Copy one file or folder at a time. Put several files in one folder and send the folder."},
      // Upload.
      {"请选择非空的普通文件", "Choose a regular file that is not empty."},
      {"原上传任务已过期，将创建新任务。", "The previous upload expired. Starting a new upload."},
      {"相同文件已上传，已跳过。", "The same file was already uploaded. Skipped."},
      {"相同文件已存在，已跳过上传。", "The same file already exists. Upload skipped."},
      {"文件已上传完成", "File uploaded"},
      {"文件已可使用", "File is ready"},
      {"上传完成", "Upload complete"},
      {"正在分块上传，完成后可分享链接。", "Uploading in parts. The link can be shared when it finishes."},
      {"服务器正在校验整文件…", "The server is verifying the whole file…"},
      {"上传时文件发生变化，请重新上传", "The file changed during upload. Upload it again."},
      {"上传进度记录损坏，请保留记录并联系管理员",
       "The upload progress record is damaged. Keep the record and contact your administrator."},
      {"服务器没有返回可用的分块上传任务", "The server did not return a usable multipart upload."},
      {"服务器返回的分块数量不正确", "The server returned a wrong number of parts."},
      {"服务器返回的分块地址不正确", "The server returned an invalid part URL."},
      // Publishing result.
      {"目录发布完成", "Folder shared"},
      // Download.
      {"正在校验下载文件…", "Verifying the downloaded file…"},
      {"文件仍在上传，正在等待完整文件；可以暂停后继续。",
       "The file is still uploading. Waiting for the complete file; you can pause and resume later."},
      {"文件访问密码", "File password"},
      {"请输入完整的 Kestil 下载链接或文件 ID", "Enter a complete Kestil download link or file ID."},
      {"服务器未提供完整文件大小", "The server did not provide the full file size."},
      {"服务器未提供文件标识，无法安全续传", "The server did not provide a file identifier. Cannot resume safely."},
      {"当前服务器未声明此链接可安全并行，将使用单连接下载并保存续传进度。",
       "This server does not support safe parallel download for this link. Using one connection with resume."},
      {"整文件 SHA-256 校验不通过，保留进度文件以便检查；再次下载将重新开始",
       "SHA-256 verification failed. The partial file has been kept for inspection; the next download starts over."},
      {"下载链接或文件已变化。请保留原进度，选择新的保存名称",
       "The download link or file has changed. Keep the previous progress and choose a new output name."},
      {"下载进度记录不正确", "The download progress record is invalid."},
      {"服务器没有返回所请求的范围，已保留进度", "The server did not return the requested range. Progress was kept."},
      {"下载文件标识或范围发生变化，已停止", "The file identifier or range changed during download. Stopped."},
      // Login.
      {"验证码已发送，请查看邮箱（10 分钟内有效）。", "Verification code sent. Check your email; it expires in 10 minutes."},
      {"邮箱", "Email"},
      {"邮箱验证码", "Email verification code"},
      {"服务器没有返回账户会话", "The server did not return an account session."},
      {"服务器没有返回 API Key", "The server did not return an API key."},
      // Interpreter.
      {"没有保存的未完成任务", "There is no saved task to resume."},
      {"没有可取消的未完成任务", "There is no unfinished task to cancel."},
      {"这个任务正在另一个客户端中运行，现在不能取消；请等它结束，或先在那里暂停，再输入“取消”",
       "This task is running in another client and cannot be cancelled now. Wait for it to finish, or pause it "
       "there first, then enter cancel."},
      {"已删除打包时留下的未加密临时归档", "Removed the unencrypted temporary archive an interrupted packing left."},
      {"Kestil 链接缺少下载地址", "The Kestil link is missing its download URL."},
      {"请输入文件 API Key（" + prefix + " 开头）", "Enter a file API key starting with " + prefix + "."},
      {"已清除当前服务器的本机凭据。", "Saved credentials for this server have been removed."},
      {"此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端", "This task option is not supported by this Desktop version."},
      {"请在消息中明确提供要传输的完整路径或下载链接", "Include the full file path or download URL in your message."},
      {"请明确提供服务器地址", "Enter the server URL."},
      {"Desktop 客户端升级包", "Desktop installer"},
      {"暂不支持这个任务，请输入“帮助”查看可用命令", "This task is not supported. Enter help for available commands."},
      // Transfers and tasks.
      {"未知传输任务", "Unknown transfer task."},
      {"该任务正被另一个客户端使用", "Another client is using this task."},
      // API client.
      {"服务器返回了不同来源的地址，已停止以保护凭据",
       "The server returned a URL from another origin. Stopped to protect your credentials."},
      // Update.
      {"当前已经是最新版本", "You already have the latest version."},
      {"安装包校验失败，未执行更新。请重新下载", "The installer failed verification. Nothing was updated. Download it again."},
      {"更新服务器返回了无效版本", "The update server returned an invalid version."},
      {"此版本由系统软件包管理器安装，请通过软件包管理器（如 apt）更新",
       "This copy was installed by the system's package manager; update it with the package manager (for example apt)."},
      {"更新服务器返回了不安全的下载地址", "The update server returned an unsafe download URL."},
      {"无效的更新下载地址", "Invalid update download URL."},
      {"更新校验清单无效，请稍后重试", "The update manifest is invalid. Try again later."},
      {"更新下载重定向次数过多", "The update download was redirected too many times."},
      {"安装包已发生变化，请重新下载更新", "The installer has changed. Download the update again."},
      {"正在下载更新", "The update is already downloading."},
      {"请先下载更新", "Download the update first."},
      // Messages of this client that the shared table above does not carry.
      {"请先切换服务器再删除", "Switch servers before deleting."},
      {"服务器记录不存在", "There is no saved record of this server."},
      {"有效期范围为 1–8760 小时，0 表示服务器默认", "The lifetime must be 1–8760 hours; 0 uses the server's default."},
      {"无法连接对象存储", "Cannot connect to object storage."},
      {"服务器返回了不安全的对象存储地址", "The server returned an unsafe object storage URL."},
      {"对象存储没有确认上传分块", "Object storage did not confirm the uploaded part."},
      {"本次传输记录未能保存，任务列表记录可能不完整。", "This transfer could not be saved to the task list; the list may be incomplete."},
      {"不支持的客户端加密格式", "Unsupported client encryption format."},
      {"下载数据不完整：连接提前结束", "The download is incomplete: the connection ended early."},
      {"下载文件大小与服务器声明不符，已保留进度", "The downloaded file's size differs from what the server announced. Progress was kept."},
      // Client-side encryption.
      {"加密时源文件发生变化，请重试", "The file changed while it was being encrypted. Try again."},
      {"不支持的加密文件格式", "Unsupported encrypted file format."},
      {"加密文件信息无效", "The encrypted file's information is invalid."},
      {"加密文件末尾数据无效", "The encrypted file has invalid data at its end."},
      {"加密目录不支持符号链接", "Encrypted folders cannot contain symbolic links."},
      {"目录包含特殊文件", "The folder contains special files."},
      {"打包时源文件发生变化，请重试", "A file changed while the folder was being packed. Try again."},
  };
}

// The English side of every pattern row as written, for englishRows().
std::vector<std::string>& englishOfPatterns() {
  // Filled only as a side effect of buildPatterns, and in the same order as the compiled patterns.
  // It stays empty until patterns() has been called once, which is why englishRows forces that
  // call.
  static std::vector<std::string> list;
  return list;
}

// A compiled match expression paired with its replacement. The replacement is already converted to
// base::Pattern's back-reference syntax.
struct Pattern {
  base::Pattern re;
  std::string rewrite;  // base::Pattern's form: \1 for the first group
};

// Row order is match order, because Translate applies the first pattern that rewrites the text.
// The longer file-size row must come before the short "文件大小超出限制：当前 (.*?)，最多允许 (.*?)。$" row. The
// short row's lazy group can stretch across the whole sign-in sentence, so it would otherwise
// catch the longer message. The same holds for the missing-library rows, where the "以及提供其余运行库" row
// must precede the plain "请先安装系统软件包 (.*)，" row.
std::vector<Pattern> buildPatterns() {
  static constexpr std::pair<const char*, const char*> rows[] = {
      {"(?s)^安装 Kestil Desktop (.*?)\n\n包含聊天窗口和命令行。\n安装目录：(.*?)\n\n将为当前用户创建快捷方式和卸载入口。是否继续？$",
       "Install Kestil Desktop $1\n\nIncludes the chat window and command line.\nInstall location: $2\n\nCreate shortcuts and an uninstall entry for this user. Continue?"},
      {"(?s)^检测到 Kestil 客户端正在运行：\n\n(.*?)\n\n继续安装将结束这些客户端，正在进行的传输会中断。\n登录信息和已保存的传输进度会保留。\n\n是否关闭旧客户端并继续安装？$",
       "These Kestil clients are running:\n\n$1\n\nContinuing will end these clients and interrupt active transfers.\nYour sign-in details and saved transfer progress will be kept.\n\nClose the old clients and continue installing?"},
      {"^文件大小超出限制：当前 (.*?)，最多允许 (.*?)。注册/登录后可上传更大的文件，单文件最多 (.*?)。请点击“登录”或输入“注册”。$",
       "File too large: $1. Anonymous limit: $2. Sign in or register to upload files up to $3."},
      {"^目录总大小超出限制：当前 (.*?)，最多允许 (.*?)（\\d+ 字节）。注册/登录后可上传更大的文件和目录，目录总大小最多 (.*?)。请点击“登录”或输入“注册”。$",
       "Folder too large: $1. Anonymous limit: $2. Sign in or register to upload folders up to $3."},
      {"^目录总大小超出限制：当前 (.*?)，最多允许 (.*?)（\\d+ 字节）。请拆分目录后重试。$",
       "Folder too large: $1. Limit: $2. Split the folder and try again."},
      {"^目录文件数量超出限制：当前 (\\d+) 个文件，服务器最多允许 (\\d+) 个文件。请拆分目录后重试。$",
       "Too many files: $1. This server allows up to $2 files per folder. Split the folder and try again."},
      {"^文件大小超出限制：当前 (.*?)，最多允许 (.*?)。$", "File too large: $1. Limit: $2."},
      // The limits of a site, which the files room words with its number.
      {"^请选择 2–(\\d+) 个文件或目录$", "Choose 2–$1 files or folders."},
      {"^此版本每次最多发布 (\\d+) 个文件$", "This version shares at most $1 files at a time."},
      {"^正在准备上传：(.*)$", "Preparing upload: $1"},
      {"^正在读取并校验：(.*)$", "Reading and checksumming: $1"},
      {"^继续未完成的上传：(.*)$", "Resuming upload: $1"},
      {"^保存到：(.*)$", "Saving to: $1"},
      {"^传输完成：(.*)$", "Transfer finished: $1"},
      {"^传输未完成：(.*)$", "Transfer incomplete: $1"},
      {"^下载完成：(.*)$", "Download complete: $1"},
      {"^已取消：(.*)$", "Cancelled: $1"},
      {"^下载限速：(.*)$", "Download speed limit: $1"},
      {"^上传限速：(.*)$", "Upload speed limit: $1"},
      {"^上传和下载限速：(.*)$", "Upload and download speed limit: $1"},
      {"^限速应写成每秒字节数，如 8M、512K 或 off：(.*)$",
       "Write the speed limit in bytes per second, such as 8M, 512K or off: $1"},
      {"^任务编号至少要输入 6 个字符：(.*)$", "Type at least 6 characters of the task ID: $1"},
      {"^有多个任务的编号以 (.*) 开头，请多输入几个字符$", "Several task IDs start with $1. Type more characters."},
      {"^没有编号为 (.*) 的任务；输入“任务”查看任务列表$", "There is no task with ID $1. Type \"tasks\" to list the tasks."},
      {"^本地文件内容相同，已跳过下载：(.*)$", "Identical local file. Download skipped: $1"},
      {"^上传和下载并行数已设为 (\\d+)。$", "Upload and download connections set to $1."},
      {"^连接中断，(\\d+) 秒后重试（第 (\\d+) 次）…$", "Connection lost - retrying in $1 s (attempt $2)..."},
      {"^传输连续 (\\d+) 分钟没有进展时将停止自动重试。$",
       "Transfers stop retrying by themselves after $1 minutes without progress."},
      {"^下载并行：(\\d+)$", "Parallel downloads: $1"},
      {"^已登录：(.*)。凭据已在本机加密保存。$", "Signed in as $1. Credentials are encrypted on this computer."},
      {"^服务器已保存：(.*)。已切换到该服务器的凭据。$",
       "Server saved: $1. Credentials are selected separately for this server."},
      {"^语言已保存：(.*)$", "Language saved: $1"},
      {"^目录下载完成：(.*)（(\\d+) 个文件，跳过 (\\d+) 个相同文件）$",
       "Folder downloaded: $1 ($2 files, $3 identical files skipped)"},
      {"^目录下载完成：(.*)（(\\d+) 个文件，跳过 (\\d+) 个相同文件，另存 (\\d+) 个文件以保留本地不同的文件）$",
       "Folder downloaded: $1 ($2 files, $3 identical files skipped, $4 saved under new names to keep your different local files)"},
      {"^站点中的路径过长或层级过多：(.*)$", "A path in the site is too long or too deep: $1"},
      {"^站点中的 (.*) 和 (.*) 会保存为同一个本地文件$", "Two files of the site, $1 and $2, would be saved as one local file."},
      {"^目标文件已存在且内容不同，请选择另一个名称：(.*)$", "A different file already exists. Choose another output name: $1"},
      {"^目录中包含链接，请先移除：(.*)$", "Remove symbolic links from this folder first: $1"},
      {"^服务器的文件校验值与目录清单不一致，未保存此文件$",
       "The server's checksum for this file does not match the folder's list, so the file was not saved. Try again "
       "later, or ask the sender to publish the folder again."},
      {"^下载的进度文件名已被一个不是本次下载写入的文件占用，已保留原样；请移走或改名后重试：(.*)$",
       "A file this download did not write holds the name of its progress file. It was left as it is; move or rename "
       "it and try again: $1"},
      {"^下载期间目标位置出现了不同的文件，已保留原样和下载进度；请移走或改名后继续下载：(.*)$",
       "A different file appeared at the target during the download. It was left as it is, and so was the download's "
       "progress; move or rename it, then resume: $1"},
      {"^下载的进度记录不是本客户端写入的，已保留原样；请移走或改名后重试：(.*)$",
       "The download's progress record was not written by this client. It was left as it is; move or rename it and "
       "try again: $1"},
      {"^无法放回文件，它现在位于：(.*)$", "A file could not be put back where it was. It is now at: $1"},
      {"^目录包含空文件或特殊文件：(.*)$", "The folder contains an empty or special file: $1"},
      {"^下载检查失败：HTTP (\\d+)$", "Download check failed: HTTP $1"},
      {"^磁盘空间不足：下载需要 (.*)，目标位置只剩 (.*)$",
       "Not enough disk space: the download needs $1, but only $2 is free at the target."},
      {"^磁盘空间不足：加密需要 (.*)，目标位置只剩 (.*)$",
       "Not enough disk space: encrypting needs $1, but only $2 is free at the target."},
      {"^连接已停滞：(\\d+) 秒没有数据传输，已停止；进度已保留，可以稍后继续$",
       "The connection stalled: no data moved for $1 seconds, so it was stopped. Progress was kept; you can resume later."},
      {"^不是目录：(.*)$", "Not a folder: $1"},
      {"^找不到文件或文件夹：(.*)$", "File or folder not found: $1"},
      {"(?s)^以下位置的文件不是 Kestil Desktop 安装的，或安装后被修改过，已保留原样；请移走或改名后重新安装：(.*)$",
       "These places hold files that Kestil Desktop did not install, or that were changed after it did. They were left "
       "as they are; move or rename them and run setup again:$1"},
      {"(?s)^Kestil Desktop 已卸载。以下位置的文件在安装后被替换或修改过，已保留原样：(.*)\n如果不再需要，请自行删除。$",
       "Kestil Desktop has been uninstalled. These places hold files that were replaced or changed after setup put them "
       "there, so they were left as they are:$1\nDelete them yourself if you no longer need them."},
      {"^mimeapps.list 链接到的文件 (.*) 不存在，其所在文件夹也不在主目录中；请先创建该文件或移除这个链接，然后重新安装$",
       "mimeapps.list links to $1, which does not exist, and its folder is outside your home folder. Create that file "
       "or remove the link, then run setup again."},
      {"^缺少程序所需的系统运行库：(.*)。请先安装提供这些库的系统软件包，然后重新运行安装包$",
       "The programs need system libraries that are missing: $1. Install the system packages that provide them, then "
       "run setup again."},
      {"^缺少程序所需的系统运行库：(.*)。请先安装系统软件包 (.*) 以及提供其余运行库的系统软件包，然后重新运行安装包$",
       "The programs need system libraries that are missing: $1. Install the system packages $2 and those that "
       "provide the others, then run setup again."},
      {"^缺少程序所需的系统运行库：(.*)。请先安装系统软件包 (.*)，然后重新运行安装包$",
       "The programs need system libraries that are missing: $1. Install the system packages $2, then run setup again."},
      {"^文件校验失败：(.*)$", "File verification failed: $1"},
      {"^缺少文件：(.*)$", "Missing file: $1"},
      {"^缺少安装文件：(.*)$", "Missing installation file: $1"},
      {"^检查更新失败：HTTP (\\d+)$", "Update check failed: HTTP $1"},
      {"^更新下载失败：HTTP (\\d+)$", "Update download failed: HTTP $1"},
  };
  // The server-supplied patterns are appended after the local rows. When both would match a text,
  // the local row is tried first and wins.
  std::vector<std::pair<std::string, std::string>> all;
  for (auto [pattern, replacement] : rows) all.emplace_back(pattern, replacement);
  for (auto& row : serverTextPatterns()) all.push_back(std::move(row));
  std::vector<Pattern> out;
  // Without (?s), "." does not match a line break (base::Pattern), as in the
  // tables' source.
  for (const auto& [pattern, english] : all) {
    // The English is written with $1-style groups, which suit the tables' source, and is converted
    // here into base::Pattern's \1 form.
    const char* replacement = english.c_str();
    std::string rewrite;
    for (const char* p = replacement; *p; ++p) {
      // A '$' followed by 1–9 becomes a back-reference, so "File too large: $1." turns into "File
      // too large: \1.". A '$' at the end of the string only compares against the terminating '\0'
      // and is copied literally, as are "$0" and "$x".
      if (*p == '$' && p[1] >= '1' && p[1] <= '9') {
        rewrite += '\\';
        rewrite += p[1];
        ++p;
      } else if (*p == '\\') {
        // A literal backslash in the English is doubled so that base::Pattern writes it out
        // instead of reading it as a group reference.
        rewrite += "\\\\";
      } else {
        rewrite += *p;
      }
    }
    // englishOfPatterns receives the English as written, with $N, not the converted rewrite.
    // englishRows therefore lists the tables' own form.
    out.push_back(Pattern{base::Pattern(pattern), std::move(rewrite)});
    englishOfPatterns().push_back(english);
  }
  return out;
}

// Rows for the texts of the window, the console's arguments, the selection
// and the folder download, which the tables above do not carry.
std::vector<std::pair<std::string, std::string>> remainingRows() {
  // These rows are merged into the exact table after buildExactTable's rows. Because the merge
  // uses emplace, a key already present there keeps its earlier English.
  return {
      // Selection and folder download.
      {"目录仍在上传，正在等待完整目录；可以暂停后继续。",
       "The folder is still uploading. Waiting for the complete folder; you can pause and resume later."},
      {"请输入有效的 Kestil 文件或目录下载链接", "Enter a valid Kestil file or folder download link."},
      {"请输入有效的邮箱地址", "Enter a valid email address."},
      // The console's arguments.
      {"缺少文件路径、目录或下载链接", "Enter a file path, folder or download link."},
      // The window, its bindings and its native services.
      {"客户端正在启动，请稍后重试", "The client is starting. Try again in a moment."},
      {"窗口已关闭", "The window has closed."},
      {"没有等待回答的问题", "No question is waiting for an answer."},
      {"不支持的语言", "Unsupported language."},
      {"邮件通知需要先使用邮箱登录", "Sign in with your email to get email notifications."},
      {"无效的链接", "Invalid link."},
      {"剪贴板文字过大或格式无效", "The clipboard text is too large or invalid."},
      {"无法打开系统浏览器", "Cannot open the web browser."},
      {"用法：kestil-desktop-window [下载链接]\n\n"
       "打开 Kestil Desktop 聊天窗口。下载链接可以是文件链接（/d/…）、目录链接（/sites/…）或 kestil:// 链接，"
       "窗口打开后开始下载；已有窗口在运行时，链接交给该窗口。\n\n"
       "  -h, --help    显示此帮助\n",
       "Usage: kestil-desktop-window [DOWNLOAD-LINK]\n\n"
       "Opens the Kestil Desktop chat window. A download link (a file link /d/…, a folder link /sites/… or a "
       "kestil:// link) starts downloading once the window is open; when a window is already running, the link "
       "goes to that window.\n\n"
       "  -h, --help    Show this help\n"},
  };
}

// Texts that carry values, and messages followed by the error that caused
// them. The cause is a text of its own and is translated on its own; the
// other groups are values (paths, names, numbers) and stay as they came, even
// one that happens to read like a known text.
struct ComposedRow {
  // Matched with fullMatch, so the whole text must fit. Every row has literal text around its
  // groups.
  const char* pattern;
  // Only $1–$9 are substituted. A '$' with no digit, or with a group number above the match's
  // group count, is copied as written.
  const char* english;  // $1, $2: the groups
  // Only this group is passed through Translate. Every other group is inserted exactly as it was
  // captured.
  int cause;            // the group that is a cause; 0 for none
};

// Rows are tried in order and the first full match is used. For example, "目录下载在 a/b 处停止：目录为空"
// gives "Folder download stopped at a/b: The folder is empty.". The lazy first group stops at the
// first "处停止：", and the cause "目录为空" is found in the exact table.
constexpr ComposedRow kComposedRows[] = {
    {"(?s)^目录下载在 (.*?) 处停止：(.*)$", "Folder download stopped at $1: $2", 2},
    // The sentences that lead an error a person can act on (client/core's
    // UserError), with the error itself on the next line.
    {"(?s)^无法连接服务器（(.*?)）。请检查地址或网络连接。\n(.*)$",
     "Cannot reach the server ($1). Check the address or your connection.\n$2", 2},
    {"(?s)^服务器的证书被拒绝。\n(.*)$", "The server's certificate was refused.\n$1", 1},
    {"(?s)^这个链接不存在或已过期。\n(.*)$", "This link does not exist or has expired.\n$1", 1},
    {"^不支持的语言：(.*?)。可选的语言：zh-CN（简体中文）、en（English）$",
     "Unsupported language: $1. Choose one of: zh-CN (Simplified Chinese), en (English)", 0},
    {"(?s)^无法读取所选路径 (.*?)：(.*)$", "Cannot read the selected path $1: $2", 2},
    {"(?s)^需要输入：(.*)$", "Input needed: $1", 1},
    {"(?s)^客户端配置损坏：(.*)$", "The client settings are damaged: $1", 1},
    {"(?s)^无法更新 (.*?)，请先关闭 Kestil 窗口和命令行：(.*)$",
     "Cannot update $1. Close the Kestil window and command line first: $2", 2},
    {"(?s)^请先关闭 Kestil 再卸载：(.*)$", "Close Kestil before uninstalling: $1", 1},
    {"(?s)^无法关闭 PID (\\d+)，请手动关闭客户端：(.*)$", "Cannot close PID $1. Close the client yourself: $2", 2},
    {"(?s)^无法结束旧客户端，请手动关闭后重试：(.*)$", "Cannot end the old client. Close it yourself and try again: $1", 1},
    {"(?s)^无法读取更新校验清单：(.*)$", "Cannot read the update manifest: $1", 1},
    {"^无法启动窗口。请安装 WebKitGTK 4.1 后重试：(.*)$", "Cannot start the window. Install WebKitGTK 4.1 and try again: $1",
     0},
    {"^所选内容包含链接：(.*)$", "The selection contains a symbolic link: $1", 0},
    {"^所选内容包含空文件或特殊文件：(.*)$", "The selection contains an empty or special file: $1", 0},
    {"^(.*) 缺少参数$", "$1 needs a value.", 0},
    {"^未知参数：(.*)$", "Unknown option: $1", 0},
    {"^重复绑定：(.*)$", "Duplicate binding: $1", 0},
};

// The row pointer refers into the static kComposedRows array, so it stays valid for the whole
// program.
struct Composed {
  base::Pattern re;
  const ComposedRow* row;
};

// The expressions are compiled once, on first use, and then shared by every later call.
const std::vector<Composed>& composedRows() {
  static const auto list = [] {
    std::vector<Composed> out;
    for (const ComposedRow& row : kComposedRows) out.push_back(Composed{base::Pattern(row.pattern), &row});
    return out;
  }();
  return list;
}

// For the first row that fully matches, the function walks that row's English template and
// substitutes the captured groups into it. It returns nullopt when no row matches. Because the
// cause is translated through Translate, a cause can itself be a composed message or a refusal.
// Each nested level is strictly shorter, since every row has literal text around its cause. For
// example, "需要输入：邮箱" gives "Input needed: Email".
std::optional<std::string> translateComposed(std::string_view text, std::string_view language) {
  for (const Composed& c : composedRows()) {
    std::vector<std::string> groups;
    if (!c.re.fullMatch(text, &groups)) continue;
    const int n = static_cast<int>(groups.size());
    std::string out;
    for (const char* p = c.row->english; *p; ++p) {
      // This reads a single digit, so "$12" means group 1 followed by a literal "2". A row can
      // therefore reference at most nine groups.
      const int group = *p == '$' && p[1] >= '1' && p[1] <= '9' ? p[1] - '0' : 0;
      if (group == 0 || group > n) {
        out += *p;
        continue;
      }
      const std::string& value = groups[static_cast<size_t>(group - 1)];
      // The cause is translated in the same language that was requested. Groups that are values,
      // such as paths and PIDs, stay verbatim even when they read like a known text.
      out += group == c.row->cause ? Translate(value, language) : value;
      // Skips the digit that was just consumed as part of "$N".
      ++p;
    }
    return out;
  }
  return std::nullopt;
}

// The merge order is buildExactTable, then remainingRows, setupRows and serverTextRows. Since
// emplace does not overwrite, an earlier source wins when two sources carry the same Chinese key.
const std::unordered_map<std::string, std::string>& exactTable() {
  static const auto table = [] {
    auto t = buildExactTable();
    for (auto& [zh, en] : remainingRows()) t.emplace(std::move(zh), std::move(en));
    for (auto& [zh, en] : setupRows()) t.emplace(std::move(zh), std::move(en));
    for (auto& [zh, en] : serverTextRows()) t.emplace(std::move(zh), std::move(en));
    return t;
  }();
  return table;
}

// Built on first use. That first call also fills englishOfPatterns as a side effect.
const std::vector<Pattern>& patterns() {
  static const auto list = buildPatterns();
  return list;
}

// Text after this prefix is translated on its own, and the prefix is replaced by its English
// sentence.
constexpr std::string_view kSetupFailedPrefix = "安装未完成：";

// A server's refusal as base::Error::apiError writes it:
// "message（HTTP status，code）".
const base::Pattern& apiForm() {
  // The groups are the message, a three-digit status, and an optional code made of letters,
  // digits, '_', '.' and '-'. The brackets and comma are full-width characters. With (?s) and a
  // greedy first group, the message runs up to the last "（HTTP". For example, "文件不存在（HTTP
  // 404，not_found）" gives "文件不存在", "404" and "not_found". A missing code shows up as an empty
  // third group.
  static const base::Pattern re("(?s)^(.*)（HTTP (\\d{3})(?:，([A-Za-z0-9_.-]+))?）$");
  return re;
}

// In English a refusal leads with what its code means, when the client knows
// the code; the server's own words follow on the next line, translated when
// they have a row, with the status and code in ASCII brackets.
std::optional<std::string> translateRefusal(std::string_view text, std::string_view language) {
  // Fewer than three groups, or no match at all, means the text is not a refusal, and the caller
  // moves on to the patterns.
  std::vector<std::string> groups;
  if (!apiForm().fullMatch(text, &groups) || groups.size() < 3) return std::nullopt;
  const std::string& code = groups[2];
  // The status and code are rebuilt in ASCII brackets. "（HTTP 404）" becomes " (HTTP 404)", and
  // adding a code gives " (HTTP 404, not_found)".
  const std::string details = " (HTTP " + groups[1] + (code.empty() ? "" : ", " + code) + ")";
  // The server's own message goes through the full Translate chain, so a message with a row comes
  // out in English.
  const std::string said = Translate(groups[0], language);
  auto known = englishForCode(code);
  // When englishForCode yields nothing for the code, the result is the translated message followed
  // by the details.
  if (!known) return said + details;
  std::string out = *known + details;
  // The server's words are added on a second line only when they are non-empty and differ from the
  // code's text. This keeps the same sentence from being printed twice.
  if (!said.empty() && said != *known) out += "\n" + said;
  return out;
}

}  // namespace

// Every language except one that normalizes to "en" gets the full-width colon, including
// unrecognized and empty language names.
std::string_view LabelSeparator(std::string_view language) {
  return NormalizeLanguage(language) == "en" ? ": " : "：";
}

// Collects the English of the exact table (in the map's unspecified hash order), the patterns as
// written with $N, the composed templates, the text for each known code and the English help. It
// assumes englishForCode yields a text for every code that knownCodes lists, because each result
// is dereferenced.
std::vector<std::string> englishRows() {
  std::vector<std::string> out;
  for (const auto& [zh, en] : exactTable()) out.push_back(en);
  (void)patterns();
  // This relies on the patterns() call just above. Without it, a first call to englishRows would
  // find englishOfPatterns still empty and leave out every pattern row.
  for (const std::string& en : englishOfPatterns()) out.push_back(en);
  for (const ComposedRow& row : kComposedRows) out.emplace_back(row.english);
  for (const std::string& code : knownCodes()) out.push_back(*englishForCode(code));
  out.push_back(helpTextEnglish());
  return out;
}

// Each step returns as soon as it produces a result. Text that nothing matches comes back
// unchanged, so English text passes through as well.
std::string Translate(std::string_view text, std::string_view language) {
  // "zh-CN", an empty language and any unrecognized language all return the text as it stands.
  if (NormalizeLanguage(language) != "en") return std::string(text);
  // The help text is matched only as a whole, by full comparison with helpText().
  if (text == helpText()) return helpTextEnglish();
  if (text.starts_with(kSetupFailedPrefix)) {
    // The rest of the text is translated by a recursive call, so whatever follows the prefix can
    // be any form that Translate handles.
    return "Installation did not complete: " + Translate(text.substr(kSetupFailedPrefix.size()), language);
  }
  const auto& table = exactTable();
  if (auto it = table.find(std::string(text)); it != table.end()) return it->second;
  // A message followed by its cause first: the cause may be a refusal. Then a
  // refusal, before the patterns, whose values would take its brackets in.
  if (auto composed = translateComposed(text, language)) return *composed;
  if (auto refusal = translateRefusal(text, language)) return *refusal;
  // Patterns are tried in buildPatterns' order, and each one works on a fresh copy of the text.
  // The first one whose replace succeeds decides the result.
  for (const Pattern& p : patterns()) {
    std::string out(text);
    if (p.re.replace(out, p.rewrite)) return out;
  }
  return std::string(text);
}

namespace {

// True when the text opens with a CJK ideograph or full-width punctuation: a
// sentence the table had no row for. English rows open with ASCII.
bool opensInChinese(std::string_view text) {
  // An empty text reads as lead byte 0, which returns false.
  const auto lead = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  // These are the UTF-8 lead bytes of three-byte sequences. 0xE3 starts U+3000–U+3FFF, 0xE4–0xE9
  // start U+4000–U+9FFF, and 0xEF starts U+F000–U+FFFF, which contains the full-width forms. ASCII
  // and two-byte leads never match.
  return lead == 0xE3 || (lead >= 0xE4 && lead <= 0xE9) || lead == 0xEF;
}

}  // namespace

// When the translated message still opens in Chinese, the error carries API details and the target
// is English, the function rebuilds the bare refusal from those details. It adopts the English of
// that refusal only if the result no longer opens in Chinese. An unchanged message returns err
// itself. Otherwise the English message is wrapped around the original error, which stays attached
// as the cause.
base::Error LocalizeError(const base::Error& err, std::string_view language) {
  std::string translated = Translate(err.message(), language);
  // A refusal inside a sentence that has no English row still reads in
  // English by the refusal itself, rather than as Chinese on an English
  // screen.
  const base::APIErrorInfo* api = err.api();
  if (api != nullptr && NormalizeLanguage(language) == "en" && opensInChinese(translated)) {
    // The rebuilt message has the "message（HTTP status，code）" form that apiForm expects, so
    // translateRefusal can match it.
    const std::string refusal = base::Error::apiError(api->status, api->message, api->code).message();
    if (auto english = translateRefusal(refusal, language); english && !opensInChinese(*english)) {
      translated = std::move(*english);
    }
  }
  // A language other than English, or a message that has no row, ends here with the original error
  // kept as it is.
  if (translated == err.message()) return err;
  return base::Error::withCause(std::move(translated), err);
}

base::Status LocalizeError(const base::Status& st, std::string_view language) {
  // A success is returned untouched. Only the error of a failed status is localized, and it is
  // rewrapped as an unexpected value.
  if (st) return st;
  return std::unexpected(LocalizeError(st.error(), language));
}

}  // namespace kestil::client
