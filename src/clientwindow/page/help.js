// The window's own help: what its buttons and the input box do. The console's
// commands and options are no use here.
import { $ } from "./core.js";
import { addMessage } from "./rows.js";

const help = {
  "zh-CN": [
    "Kestil Desktop 窗口帮助",
    "• 发送：点“＋ 文件”或“▤ 目录”选择内容，或者把路径粘贴到输入框，按 Enter。上传后会显示分享链接和可以直接转发的文字。",
    "• 接收：粘贴文件链接或目录链接，按 Enter。文件保存在“下载”文件夹，完成后可以打开或在文件管理器中显示。",
    "• 暂停和继续：传输时点“暂停”；之后点“↻ 继续”或进度框里的“继续”。“放弃”会先询问，放弃后不能再继续。",
    "• 历史任务：查看以前的传输、结果链接和保存位置。",
    "• 服务器和账户：点顶部的服务器地址切换服务器，圆点为绿色表示服务器已响应；点“登录”用邮箱登录。“高级选项”可以设置加密、有效期和邮件通知。",
    "• 也可以用一句话说明要做的事。密码、验证码和密钥只在单独的弹窗中输入。"
  ].join("\n"),
  en: [
    "Kestil Desktop window help",
    "• Send: choose with \"＋ File\" or \"▤ Folder\", or paste a path into the box and press Enter. After the upload you get a share link and a message you can forward.",
    "• Receive: paste a file or folder link and press Enter. Files are saved in your Downloads folder; open them or show them in the file manager when done.",
    "• Pause and resume: click \"Pause\" during a transfer, then \"↻ Resume\" or the box's \"Resume\". \"Discard\" asks first; a discarded transfer cannot be resumed.",
    "• Task history: see earlier transfers, their links and where files were saved.",
    "• Server and account: click the server address at the top to switch servers; a green dot means the server answered. \"Sign in\" signs in with your email. \"Advanced\" sets encryption, link lifetime and email notices.",
    "• You can also describe what you want in a sentence. Enter passwords, codes and keys only in the separate prompt."
  ].join("\n")
};

export function showHelp() {
  addMessage({ kind: "bot", text: help["zh-CN"], texts: help });
}

$("help").addEventListener("click", showHelp);
