/*
 * Maps a server's refusals to English in two ways. codeTable is a fixed lookup from refusal code
 * to sentence, and englishForCode and knownCodes both read it. serverTextRows and
 * serverTextPatterns hand out the reference service's own Chinese texts, as exact rows and
 * anchored patterns, for a translation table to take in. Nothing is shared between the two halves,
 * and every function can be called in any order. A code's sentence often adds what the user should
 * do next, where the row for the same Chinese text stops at the fact.
 */
#include "client/text/server_texts.h"

#include <unordered_map>

namespace kestil::client {

namespace {

// A code names what went wrong however the server words it, so this is what
// an English reader gets first; the server's own text follows as detail.
const std::unordered_map<std::string_view, std::string_view>& codeTable() {
  // Built on first use and kept for the life of the process; C++ runs a function-local static's
  // initializer once, even when several threads call in at the same time. Keys and values are
  // string_views of string literals, so they stay valid for the whole program and a lookup copies
  // nothing. Several codes share one sentence (session_required and login_required both say to
  // sign in first), so a sentence cannot be turned back into a single code.
  static const std::unordered_map<std::string_view, std::string_view> table = {
      // Signing in.
      {"invalid_email", "Enter a valid email address."},
      {"invalid_code", "The verification code is wrong or has expired. Request a new code."},
      {"too_many_attempts", "Too many wrong codes. Request a new code."},
      {"no_code", "No valid verification code was sent to this address. Request a new code."},
      {"session_required", "Sign in first."},
      {"invalid_session", "Your session is invalid or has expired. Sign in again."},
      {"invalid_api_key", "The API key is invalid. Sign in again or enter another key."},
      {"login_required", "Sign in first."},
      // Downloading.
      {"file_not_found", "The file does not exist or was deleted."},
      {"file_expired", "The file has expired."},
      {"download_limit_reached", "The file has reached its download limit."},
      {"password_required", "The file needs its access password."},
      {"invalid_password", "The file's access password is wrong. Check it and try again."},
      {"not_ready", "The file is not completely uploaded yet. Try again later."},
      {"site_not_found", "The folder does not exist or was deleted."},
      {"site_expired", "The folder has expired."},
      {"resource_not_found", "The share does not exist."},
      {"invalid_range", "The server cannot send the requested part of the file."},
      // Uploading.
      {"invalid_filename", "The file name is not allowed. Rename the file and try again."},
      {"invalid_size", "Choose a regular file that is not empty."},
      {"file_too_large", "The file is larger than this server allows."},
      {"too_many_parts", "The file is too large to upload in parts."},
      {"unsupported_encryption", "Unsupported client encryption format."},
      {"unsupported_mode", "This server does not accept this kind of upload."},
      {"invalid_content_type", "The file's type is not valid."},
      {"invalid_part_size", "The part size is not allowed."},
      {"invalid_part_number", "A part number is wrong. Upload the file again."},
      {"invalid_checksum", "A checksum is not valid. Upload the file again."},
      {"invalid_md5", "A part's digest is not valid. Upload the file again."},
      {"checksum_required", "The server needs a checksum for each part. Upload the file again."},
      {"source_checksum_required", "This server needs the file's checksum before the upload."},
      {"checksum_mismatch", "The uploaded data does not match its checksum. Upload the file again."},
      {"checksum_conflict", "The upload is being verified with another checksum. Upload the file again."},
      {"etag_mismatch", "A part's tag does not match. Upload the file again."},
      {"part_missing", "A part has not been uploaded yet. Resume the upload."},
      {"part_count_mismatch", "The list of parts is wrong. Upload the file again."},
      {"part_not_in_storage", "Storage has not received this part yet. Try again."},
      {"part_size_mismatch", "A part has the wrong size. Upload the file again."},
      {"upload_not_found", "The upload does not exist. Upload the file again."},
      {"upload_token_required", "The upload's token is missing. Upload the file again."},
      {"invalid_upload_token", "The upload's token is invalid. Upload the file again."},
      {"upload_expired", "The upload has expired. Upload the file again."},
      {"upload_closed", "The upload is already being verified or is complete."},
      {"direct_upload_disabled", "This server does not accept direct uploads."},
      {"invalid_expiry", "The expiry time is not valid."},
      {"expiry_too_long", "The lifetime is longer than this server allows."},
      {"encrypted", "An encrypted file has no preview."},
      {"invalid_jpeg", "The preview is not a JPEG image."},
      {"unsupported_media_type", "The preview must be a JPEG image."},
      // Sharing folders.
      {"no_files", "The folder is empty."},
      {"too_many_files", "The folder has more files than this server allows. Split the folder and try again."},
      {"site_too_large", "The folder is larger than this server allows."},
      {"invalid_path", "A path in the folder is not allowed."},
      {"duplicate_path", "A path appears twice in the folder."},
      {"invalid_site_name", "The folder's name is not allowed."},
      {"invalid_site_token", "The folder's token is invalid. Share the folder again."},
      {"file_count_mismatch", "The number of files does not match. Share the folder again."},
      {"file_missing", "A file of the folder is missing. Share the folder again."},
      {"file_not_ready", "A file of the folder is not uploaded yet. Try again later."},
      {"size_mismatch", "A file's size changed since it was prepared. Share the folder again."},
      // Receipts and notifications.
      {"invalid_event", "Unknown receipt event."},
      {"invalid_receipt_token", "The receipt token is invalid."},
      {"notifications_disabled", "This server does not send email notifications."},
      // Requests and the chat.
      {"invalid_message", "The message is empty or too long."},
      {"invalid_json", "The server could not read the request."},
      {"missing_field", "The request is missing a field."},
      {"invalid_field", "The request has an invalid field."},
      {"body_too_large", "The request is too large."},
      {"incomplete_body", "The request ended early. Try again."},
      {"length_required", "The request did not say its length."},
      // Updates.
      {"no_release", "No release is available."},
      {"not_found", "The file does not exist."},
      {"invalid_version", "The version is not valid."},
      // Storage and the server itself.
      {"access_denied", "Storage refused the request: the address is not signed."},
      {"signature_mismatch", "Storage refused the request: the signature does not match."},
      {"expired", "The storage address has expired. Try again."},
      {"no_such_key", "The stored file is missing."},
      {"no_such_upload", "Storage has no such upload. Upload the file again."},
      {"invalid_digest", "Storage needs a digest for the part."},
      {"bad_digest", "The part does not match its digest. Try again."},
      {"object_missing", "The stored file is missing."},
      {"object_unreadable", "The stored file cannot be read."},
      {"storage_failure", "The server could not store or read the data. Try again later."},
      {"internal", "The server had an internal error. Try again later."},
      // The reference service's test hooks.
      {"invalid_fault", "The fault description is invalid."},
      {"invalid_flags", "The flags are invalid."},
      {"invalid_plan", "The plan is invalid."},
  };
  // Returned by reference, so every caller searches or walks the same single table and none of
  // them copies it.
  return table;
}

}  // namespace

std::optional<std::string> englishForCode(std::string_view code) {
  // Bound by reference to the one static table; a copy here would rebuild every entry on each
  // lookup.
  const auto& table = codeTable();
  // An exact, case-sensitive match on the whole code: "Invalid_Email" or "invalid_email " finds
  // nothing and yields nullopt. A hit is copied out into its own std::string, so the caller's
  // value does not depend on the table's storage.
  if (auto it = table.find(code); it != table.end()) return std::string(it->second);
  return std::nullopt;
}

// One entry per key, in the unordered_map's iteration order, which is unspecified and need not
// follow the order the table is written in. A check that compares this list with another should
// sort both or compare them as sets.
std::vector<std::string> knownCodes() {
  std::vector<std::string> out;
  // Only the code is copied into a new std::string; the English side is not returned.
  for (const auto& [code, english] : codeTable()) out.emplace_back(code);
  return out;
}

// Texts that carry no value, keyed by the server's sentence exactly as sent, full-width
// punctuation included. For example, "文件尚未上传完成。" matches a row here, while the same words followed
// by "：" and a file name match no row and fall to the pattern list instead. A new vector is built
// on every call, so callers may move from it or reorder it.
std::vector<std::pair<std::string, std::string>> serverTextRows() {
  // The English here states only what the server said. The code table's sentence for the same
  // refusal can add a next step: "登录会话无效或已过期。" becomes "Your session is invalid or has expired.",
  // while the code invalid_session adds "Sign in again."
  return {
      {"验证码无效或已过期，请重新获取。", "The verification code is wrong or has expired. Request a new code."},
      {"验证码错误次数过多，请重新获取。", "Too many wrong codes. Request a new code."},
      {"需要登录会话。", "Sign in first."},
      {"登录会话无效或已过期。", "Your session is invalid or has expired."},
      {"API Key 无效。", "The API key is invalid."},
      {"文件已过期。", "The file has expired."},
      {"需要文件访问密码。", "The file needs its access password."},
      {"文件访问密码不正确。", "The file's access password is wrong."},
      {"文件不存在或已被删除。", "The file does not exist or was deleted."},
      {"文件不存在。", "The file does not exist."},
      {"下载次数已用完。", "The file has reached its download limit."},
      {"文件尚未上传完成。", "The file is not completely uploaded yet."},
      {"站点不存在。", "The folder does not exist."},
      {"站点已过期。", "The folder has expired."},
      {"站点令牌无效。", "The folder's token is invalid."},
      {"站点名称无效。", "The folder's name is not allowed."},
      {"分享不存在。", "The share does not exist."},
      {"回执令牌无效。", "The receipt token is invalid."},
      {"未知的回执事件。", "Unknown receipt event."},
      {"邮件通知需要登录。", "Sign in to get email notifications."},
      {"查看用量需要登录。", "Sign in to see your usage."},
      {"此服务器暂未开启邮件通知。", "This server does not send email notifications."},
      {"消息为空或过长。", "The message is empty or too long."},
      {"文件名无效。", "The file name is not allowed."},
      {"上传任务不存在。", "The upload does not exist."},
      {"缺少上传令牌。", "The upload's token is missing."},
      {"上传令牌无效。", "The upload's token is invalid."},
      {"上传任务已过期。", "The upload has expired."},
      {"上传任务已在校验或已完成。", "The upload is already being verified or is complete."},
      {"上传任务正在以另一个 checksum 校验。", "The upload is being verified with another checksum."},
      {"上传未完成。", "The upload is not complete."},
      {"文件超出分块上传的上限。", "The file is too large to upload in parts."},
      {"此服务器需要在准备上传时提供 sourceChecksum。", "This server needs the file's checksum before the upload."},
      {"此服务器未开启直传。", "This server does not accept direct uploads."},
      {"分块编号不正确。", "A part number is wrong."},
      {"分块列表顺序不正确。", "The list of parts is out of order."},
      {"缺少 Upload-Checksum。", "The Upload-Checksum header is missing."},
      {"Upload-Checksum 格式不正确。", "The Upload-Checksum header is malformed."},
      {"checksum 格式不正确。", "The checksum is malformed."},
      {"md5 必须是 16 字节摘要的 Base64。", "md5 must be the Base64 of a 16-byte digest."},
      {"分块内容与 Upload-Checksum 不一致。", "The part does not match its Upload-Checksum."},
      {"对象存储中的分块与 checksum 不一致。", "The part in storage does not match its checksum."},
      {"checksum 与准备上传时的 sourceChecksum 不一致。", "The checksum differs from the one given when the upload was prepared."},
      {"对象存储尚未收到这个分块。", "Storage has not received this part yet."},
      {"加密文件不接受预览图。", "An encrypted file has no preview."},
      {"预览图不是 JPEG。", "The preview is not a JPEG image."},
      {"预览图必须是 image/jpeg。", "The preview must be image/jpeg."},
      {"没有可用的版本。", "No release is available."},
      {"没有这个版本。", "There is no such release."},
      {"没有这个文件。", "There is no such file."},
  };
}

// Texts that carry values: each first string is a regular expression anchored with ^ and $, so it
// must cover the whole server text. In the English, $1 and $2 stand for the first and second
// captured groups. For example, "应提供 3 个文件，实际 2 个。" captures 3 and 2 and gives "Expected 3 files,
// got 2."
std::vector<std::pair<std::string, std::string>> serverTextPatterns() {
  // Only ASCII parentheses capture. The full-width （ ） around the hour limit and the closing 。 are
  // literal characters, and \\d written in the C++ source reaches the pattern as \d. (.*) takes
  // the rest of the text, so a path that holds colons of its own stays whole in $1.
  return {
      {"^站点路径无效：(.*)$", "A path in the folder is not allowed: $1"},
      {"^站点路径重复：(.*)$", "A path appears twice in the folder: $1"},
      {"^文件尚未上传完成：(.*)$", "A file is not uploaded yet: $1"},
      {"^文件大小与准备时不一致：(.*)$", "A file's size changed since it was prepared: $1"},
      {"^有效期超出服务器允许的范围（最多 (\\d+) 小时）。$", "The lifetime is longer than this server allows (at most $1 hours)."},
      {"^应提供 (\\d+) 个文件，实际 (\\d+) 个。$", "Expected $1 files, got $2."},
      {"^分块列表应有 (\\d+) 项。$", "The list of parts must have $1 entries."},
      {"^分块 (\\d+) 尚未上传。$", "Part $1 has not been uploaded yet."},
      {"^分块 (\\d+) 的 ETag 不正确。$", "The ETag of part $1 is wrong."},
  };
}

}  // namespace kestil::client
