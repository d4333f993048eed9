// The chat interpretation endpoint: a plan a test queued, or else the small
// planner below.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <regex>

#include "devserver/server_impl.h"

namespace kestil::devserver {

namespace {

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// A small deterministic planner: it only ever names what the user wrote, so the
// client's "target must appear in the input" rule is exercised by scripted plans.
json planFor(const std::string& message, bool english) {
  const std::string lower = lowerASCII(message);
  static const std::regex url(R"(https?://[^\s"'<>]+)");
  static const std::regex path(R"((?:^|\s)["']?((?:/|~/|\./|[A-Za-z]:\\)[^\s"']+))");
  std::smatch m;
  std::string link, file;
  if (std::regex_search(message, m, url)) link = m[0];
  if (std::regex_search(message, m, path)) file = m[1];
  json plan{{"action", "clarify"}, {"target", ""}, {"value", ""}, {"message", ""}, {"options", json::object()}};
  if (!link.empty() && containsAny(lower, {"server", "服务器"})) {
    plan["action"] = "set_server";
    plan["value"] = link;
  } else if (!link.empty() && (link.find("/d/") != std::string::npos || link.find("/sites/") != std::string::npos)) {
    plan["action"] = "download";
    plan["target"] = link;
  } else if (!file.empty() && containsAny(lower, {"upload", "send", "share", "publish", "上传", "发送", "分享", "发布"})) {
    plan["action"] = "upload";
    plan["target"] = file;
  } else if (containsAny(lower, {"help", "how", "帮助", "怎么", "如何"})) {
    plan["action"] = "help";
  } else {
    plan["message"] = english ? "Tell me the full path of the file to upload, or the share link to download."
                              : "请告诉我要上传的文件完整路径，或要下载的分享链接。";
  }
  return plan;
}

}  // namespace

void Server::Impl::routePlanner() { route(*api, Origin::API, "POST", "/api/chat/interpret", &Impl::interpret); }

Reply Server::Impl::interpret(Call& c) {
  auto body = readJSON(c);
  if (!body) return base::fail(body.error());
  std::string message, language = "zh";
  if (auto st = Fields(*body).text("message", message, kRequired).status(); !st) return st;
  if (auto ctx = body->find("context"); ctx != body->end()) {
    if (!ctx->is_object() || !Fields(*ctx).text("language", language).status())
      return invalid("context must be an object.", "invalid_field");
  }
  if (message.empty() || message.size() > 4000) return invalid("消息为空或过长。", "invalid_message");
  {
    std::lock_guard lk(mu);
    if (auto who = account(c.req); !who) return base::fail(who.error());
  }
  json plan;
  {
    std::lock_guard lk(hookMu);
    if (!plans.empty()) {
      plan = plans.front();
      plans.pop_front();
    }
  }
  if (plan.is_null()) plan = planFor(message, language == "en");
  return sendJSON(c, 200, json{{"plan", plan}});
}

}  // namespace kestil::devserver
