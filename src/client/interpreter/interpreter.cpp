#include "client/interpreter/interpreter.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/pattern.h"
#include "base/url.h"
#include "base/utf8.h"
#include "client/core/config.h"
#include "client/text/help_texts.h"
#include "client/core/engine_core.h"
#include "client/files/file_ops.h"
#include "client/files/typed_path.h"
#include "client/core/secret.h"
#include "client/core/task_history.h"

namespace kestil::client {

namespace {

const base::Pattern& parallelPattern() {
  static const base::Pattern re("^(?:(?:上传|下载)?并行(?:数|数量)?(?:设为|设置为|设置成|为|=|[\\t\\n\\f\\r ])*|parallel[\\t\\n\\f\\r ]+)([0-9]+)$");
  return re;
}

// "resume ID", "cancel ID" and their Chinese words, with a task ID's start.
const base::Pattern& taskWordPattern() {
  static const base::Pattern re("^(resume|continue|继续|cancel|取消)[\\t ]+([0-9a-f]+)$");
  return re;
}

const base::Pattern& limitPattern() {
  static const base::Pattern re("^(?:limit|限速)(?:[\\t ]+(down|up|下载|上传))?[\\t ]+([^\\t ]+)$");
  return re;
}

// The argument after a prefix matched on the lower-case form: the same number
// of bytes is skipped in the text as typed.
std::optional<std::string> afterPrefix(std::string_view text, std::string_view lower,
                                       std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (lower.starts_with(p)) return std::string(text.substr(p.size()));
  }
  return std::nullopt;
}

bool pathExists(const std::string& path, bool* isDir) {
  auto info = path.empty() ? base::Result<FileInfo>(FileInfo{}) : followedPathInfo(path);
  if (!info || !info->exists) return false;
  *isDir = info->directory;
  return true;
}

}  // namespace

base::Status EngineCore::enterAPIKey(const base::Context& ctx) {
  auto answer = ask(ctx, PromptKind::APIKey, "API Key");
  if (!answer) return std::unexpected(answer.error());
  std::string k = base::trimSpace(*answer);
  if (k.size() <= 3 || !k.starts_with(kKeyPrefix)) return base::fail(apiKeyMessage());
  auto sealed = protect(k);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string current = server();
  return editConfig([current, secret = *sealed](Config& c) { c.profileFor(current).Secret = secret; });
}

base::Status EngineCore::logout() {
  const std::string current = server();
  auto st = editConfig([current](Config& c) {
    Profile& p = c.profileFor(current);
    if (p.LastEmail.empty()) p.LastEmail = p.Email;
    p.Secret.clear();
    p.Email.clear();
  });
  if (!st) return st;
  say("已清除当前服务器的本机凭据。");
  return {};
}

base::Status EngineCore::execute(const base::Context& ctx, std::string_view line) {
  const std::string text = base::trimSpace(line);
  if (text.empty()) return {};
  const std::string lower = base::toLowerASCII(text);
  // The rules are tried in their order; the first that matches decides.
  if (auto st = executeBasic(ctx, text, lower)) return *st;
  if (auto st = executeAccount(ctx, text, lower)) return *st;
  if (auto st = executeTransfer(ctx, text, lower)) return *st;
  // 18: everything else goes to the server's interpreter.
  return interpret(ctx, text);
}

std::optional<base::Status> EngineCore::executeBasic(const base::Context& ctx, const std::string& text,
                                                     const std::string& lower) {
  // 1, 2: language.
  if (lower.starts_with("language ")) return SetLanguage(base::trimSpace(std::string_view(text).substr(9)));
  if (text == "中文" || lower == "english") return SetLanguage(text);

  // 3: kestil links hand over a download address.
  if (auto u = base::parseUrl(text); u && u->scheme == "kestil" && (u->host == "download" || u->host == "site")) {
    std::string target = u->queryValue("url").value_or("");
    if (target.empty()) return base::fail("Kestil 链接缺少下载地址");
    return transfer(ctx, "download", target, "");
  }

  // 4, 5: help and version.
  if (lower == "help" || text == "帮助") {
    sayLines(helpText());
    return base::Status{};
  }
  if (lower == "version" || lower == "--version" || text == "版本") {
    say(versionLine());
    return base::Status{};
  }

  // 6: parallelism.
  if (std::vector<std::string> groups; parallelPattern().fullMatch(lower, &groups)) return SetParallel(groups[0]);

  // Speed limits saved for this server: "limit down 8M", "限速 上传 2M",
  // "limit off".
  if (std::vector<std::string> groups; limitPattern().fullMatch(lower, &groups)) {
    const Engine::Direction d = groups[0] == "down" || groups[0] == "下载" ? Engine::Direction::Down
                                : groups[0] == "up" || groups[0] == "上传" ? Engine::Direction::Up
                                                                           : Engine::Direction::Both;
    return SetSpeedLimit(d, groups[1]);
  }
  if (text == "取消限速") return SetSpeedLimit(Engine::Direction::Both, "off");

  // 7: resume the remembered command.
  if (lower == "resume" || lower == "continue" || text == "继续" || text == "继续上传" || text == "继续下载" ||
      text == "继续发布") {
    const Profile remembered = config_->profile();
    if (remembered.LastCommand.empty()) return base::fail("没有保存的未完成任务");
    return resume(ctx, remembered.LastCommand, remembered.LastCommandFolder);
  }
  // The transfer "继续" would resume is dropped instead.
  if (lower == "cancel" || text == "取消") return discard();
  // Any task of the history, by the start of its ID.
  if (std::vector<std::string> groups; taskWordPattern().fullMatch(lower, &groups)) {
    if (groups[0] == "cancel" || groups[0] == "取消") return discardTask(groups[1]);
    return resumeTask(ctx, groups[1]);
  }
  if (lower == "tasks" || text == "任务" || text == "任务列表") return listTasks();

  return std::nullopt;
}

base::Status EngineCore::resume(const base::Context& ctx, const std::string& command, const std::string& folder,
                                const std::string& output, const std::string& taskID) {
  const size_t space = command.find(' ');
  const std::string kind = command.substr(0, space);
  const std::string target = space == std::string::npos ? "" : command.substr(space + 1);
  const bool known = kind == "download" || kind == "upload" || kind == "publish" || kind == "publish-selection";
  // A command remembered before its folder was kept runs as typed here.
  if (folder.empty() || !known) return Execute(ctx, command);
  // The record it goes on in: the one named, else the paused one of the same
  // command in the same place (run from elsewhere, its paths change below).
  std::string id = taskID;
  if (id.empty()) {
    if (auto same = resumableTask(config_->dir(), server(), command, folder, output)) id = same->ID;
  }
  if (kind == "download") {
    // Its part files and records are in the folder it ran in.
    EngineCore there = *this;
    there.downloadDir_ = folder;
    return there.transfer(ctx, kind, target, output, id);
  }
  // In the folder it ran in, the command runs exactly as typed: the keys of
  // its saved state include its paths as typed. Elsewhere its relative paths
  // are taken in that folder.
  if (folder == base::absolutePath(".")) return transfer(ctx, kind, target, "", id);
  if (kind != "publish-selection") return transfer(ctx, kind, pathIn(folder, target), "", id);
  auto paths = base::parseJson(target);
  if (!paths || !paths->is_array()) return transfer(ctx, kind, target, "", id);
  base::OrderedJson there = base::OrderedJson::array();
  for (const auto& p : *paths) there.push_back(p.is_string() ? pathIn(folder, cleanPath(p.get<std::string>())) : "");
  return transfer(ctx, kind, base::dumpCompact(there), "", id);
}

base::Status EngineCore::resumeTask(const base::Context& ctx, std::string_view prefix) {
  auto task = findTask(config_->dir(), prefix);
  if (!task) return std::unexpected(task.error());
  if (auto st = taskActionable(*task); !st) return st;
  // A task keeps the server it ran on; its states and key are that server's.
  if (task->Server != server()) {
    EngineCore there = forServer(task->Server);
    return there.resume(ctx, task->Command, task->Folder, task->Output, task->ID);
  }
  return resume(ctx, task->Command, task->Folder, task->Output, task->ID);
}

std::optional<base::Status> EngineCore::executeAccount(const base::Context& ctx, const std::string& text,
                                                       const std::string& lower) {
  // 8: server switch.
  if (auto rest = afterPrefix(text, lower,
                              {"server ", "服务器设置为 ", "服务器设置为", "服务器设为 ", "服务器地址设成 ", "服务器 "})) {
    return SetServer(*rest);
  }

  // 9, 10: sign-in.
  if (lower == "login" || text == "登录" || text == "注册") return Login(ctx, "", "");
  if (auto rest = afterPrefix(text, lower, {"login ", "登录 ", "注册 "})) return Login(ctx, base::trimSpace(*rest), "");

  // 11, 12: credentials on this machine.
  if (text == "设置密钥" || lower == "key") return enterAPIKey(ctx);
  if (lower == "logout" || text == "退出登录") return logout();

  return std::nullopt;
}

std::optional<base::Status> EngineCore::executeTransfer(const base::Context& ctx, const std::string& text,
                                                        const std::string& lower) {
  // 13: a selection of files.
  auto selection = parseSelectionMessage(text);
  if (!selection) return std::unexpected(selection.error());
  if (selection->recognised) {
    base::OrderedJson paths = selection->paths;
    return transfer(ctx, "publish-selection", base::dumpCompact(paths), "");
  }

  // 14: a pasted path.
  std::string path = expandHome(cleanPath(text));
  if (bool isDir = false; pathExists(path, &isDir)) return transfer(ctx, isDir ? "publish" : "upload", path, "");
  // A mistyped path is answered here: the server's interpreter has nothing
  // to add but a question for the path, and the path is the user's business.
  if (looksLikeLocalPath(cleanPath(text))) return base::fail(base::format("找不到文件或文件夹：%s", {path}));

  // 15: explicit transfer commands.
  static constexpr std::pair<std::string_view, std::string_view> kTransferPrefixes[] = {
      {"upload ", "upload"},   {"上传 ", "upload"},   {"上载 ", "upload"},     {"publish ", "publish"},
      {"发布目录 ", "publish"}, {"发布 ", "publish"}, {"download ", "download"}, {"下载 ", "download"},
  };
  for (auto [prefix, kind] : kTransferPrefixes) {
    if (lower.starts_with(prefix)) return transfer(ctx, kind, cleanPath(std::string_view(text).substr(prefix.size())), "");
  }

  // 16: a share link.
  if (lower.starts_with("https://") || lower.starts_with("http://")) return transfer(ctx, "download", text, "");

  // 17: the installer link.
  if (lower == "upgrade" || text == "升级") {
    link("Desktop 客户端升级包", upgradeURL());
    return base::Status{};
  }

  return std::nullopt;
}

// Only a plan's target or server that the user literally typed is acted on,
// and any option the plan asks for refuses the whole request: the server
// interprets, but never decides anything the user did not write.
base::Result<PlanStep> planStep(const base::Json& answer, std::string_view typed) {
  const base::Json* plan = base::findKey(answer, "plan");
  static const base::Json kEmpty = base::Json::object();
  if (plan == nullptr || !plan->is_object()) plan = &kEmpty;
  // A field of the wrong type is a broken answer, never an empty value: an
  // options list that is not an object would otherwise slip past the refusal.
  for (std::string_view name : {"action", "target", "value", "message"}) {
    const base::Json* v = base::findKey(*plan, name);
    if (v && !v->is_null() && !v->is_string()) {
      return base::fail("json: cannot unmarshal " + std::string(v->type_name()) + " into plan " + std::string(name));
    }
  }
  const base::Json* options = base::findKey(*plan, "options");
  if (options && !options->is_null() && !options->is_object()) {
    return base::fail("json: cannot unmarshal " + std::string(options->type_name()) + " into plan options");
  }
  auto field = [&](std::string_view name) {
    const base::Json* v = base::findKey(*plan, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (options && options->is_object()) {
    for (const auto& [name, value] : options->items()) {
      bool harmless = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                      (value.is_string() && value.get<std::string>().empty());
      if (!harmless) return base::fail("此 Vo 版本尚未支持该任务选项，请使用现有 Orvan 客户端");
    }
  }
  const std::string action = field("action");
  if (action == "help" || action == "clarify") return PlanStep{PlanStep::Kind::Say, action, field("message")};
  if (action == "upload" || action == "download") {
    std::string target = field("target");
    if (target.empty() || typed.find(target) == std::string_view::npos) {
      return base::fail("请在消息中明确提供要传输的完整路径或下载链接");
    }
    return PlanStep{PlanStep::Kind::Transfer, action, std::move(target)};
  }
  if (action == "set_server") {
    std::string value = field("value");
    if (value.empty() || typed.find(value) == std::string_view::npos) return base::fail("请明确提供服务器地址");
    return PlanStep{PlanStep::Kind::SetServer, action, std::move(value)};
  }
  return base::fail("暂不支持这个任务，请输入“帮助”查看可用命令");
}

base::Status EngineCore::interpret(const base::Context& ctx, std::string_view text) {
  base::OrderedJson body;
  body["context"] = base::OrderedJson{{"language", language() == "en" ? "en" : "zh"}};
  body["message"] = std::string(text);
  base::Json answer;
  if (auto st = api(ctx, "POST", "/api/chat/interpret", body, &answer); !st) return st;
  auto step = planStep(answer, text);
  if (!step) return std::unexpected(step.error());
  switch (step->kind) {
    case PlanStep::Kind::Say:
      if (step->text.empty()) {
        sayLines(helpText());
      } else {
        say(step->text);
      }
      return {};
    case PlanStep::Kind::Transfer:
      return transfer(ctx, step->action, cleanPath(step->text), "");
    case PlanStep::Kind::SetServer:
      return Execute(ctx, "server " + step->text);
  }
  return {};
}

}  // namespace kestil::client
