// The settings a user changes: language, parallelism, upload options and
// servers. Every front end changes them through these calls, so each value is
// checked in one place and a save that fails is handled one way: the previous
// value stays, here and in config.json, and the save's error is returned.
#include <charconv>

#include "base/rate_limit.h"
#include "base/utf8.h"
#include "client/core/auto_resume.h"
#include "client/core/engine_core.h"
#include "client/text/language.h"

namespace kestil::client {
namespace {

// A decimal integer with at most one sign, as a number parser reads it.
std::optional<long long> parseSigned(std::string_view text) {
  // "-5" comes out as -5. "--5" fails, because after one sign is removed the next byte must be a
  // digit. "12x" fails on the end check. A value too large for long long fails through ec.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a sign of its own, which would let "--5" through.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// The Set* calls save through here; UseSpeedLimit and UseServer change only this run and never
// write config.json.
base::Status EngineCore::saveSetting(const ConfigStore::Change& change) const {
  return config_->update(change, ConfigStore::OnFailure::Revert);
}

// An empty result means the text named no supported language; the error quotes the trimmed input.
base::Status EngineCore::SetLanguage(std::string_view text, Engine::Confirm confirm) const {
  std::string lang = NormalizeLanguage(text);
  if (lang.empty()) {
    return base::fail(base::format("不支持的语言：%s。可选的语言：zh-CN（简体中文）、en（English）",
                                   {base::trimSpace(text)}));
  }
  if (auto st = saveSetting([lang](Config& c) { c.Language = lang; }); !st) return st;
  if (confirm == Engine::Confirm::Say) say("语言已保存：" + lang);
  return {};
}

base::Status EngineCore::SetParallel(std::string_view text) const {
  auto value = parseSigned(text);
  // The range is checked on the long long before narrowing, so the cast to int can't overflow.
  if (!value || *value < 1 || *value > 16) return base::fail("并行数量应为 1 到 16");
  const int n = static_cast<int>(*value);
  const std::string current = server();
  // The server is read once and captured by value, so the change goes to the profile that was
  // current when the call began.
  if (auto st = saveSetting([current, n](Config& c) { c.profileFor(current).Parallel = n; }); !st) return st;
  say(base::format("上传和下载并行数已设为 %d。", {std::to_string(n)}));
  return {};
}

base::Status EngineCore::SetResumeMinutes(std::string_view text) const {
  auto value = parseSigned(text);
  // The bound is checked on the long long before the cast, like the parallel count.
  if (!value || *value < 1 || *value > kMaxResumeMinutes) return base::fail("自动重试时间应为 1 到 1440 分钟");
  const int n = static_cast<int>(*value);
  const std::string current = server();
  if (auto st = saveSetting([current, n](Config& c) { c.profileFor(current).ResumeMinutes = n; }); !st) return st;
  say(base::format("传输连续 %d 分钟没有进展时将停止自动重试。", {std::to_string(n)}));
  return {};
}

namespace {

// The rate a limit is set to: "off" (or 0) lifts it.
base::Result<int64_t> limitRate(std::string_view text) {
  const std::string lower = base::toLowerASCII(base::trimSpace(text));
  // All of these spellings mean no limit and give 0.
  if (lower == "off" || lower == "0" || lower == "关" || lower == "关闭" || lower == "不限") return 0;
  auto rate = base::parseRate(lower);
  // parseRate reads the trimmed, lowercased text, but the error quotes the text as the user gave
  // it.
  if (!rate) return base::fail(base::format("限速应写成每秒字节数，如 8M、512K 或 off：%s", {std::string(text)}));
  return *rate;
}

}  // namespace

base::Status EngineCore::SetSpeedLimit(Engine::Direction direction, std::string_view text) const {
  auto rate = limitRate(text);
  if (!rate) return std::unexpected(rate.error());
  const std::string current = server();
  if (auto st = saveSetting([current, direction, n = *rate](Config& c) {
        Profile& p = c.profileFor(current);
        // A direction that is neither Up nor Down satisfies both tests and sets both limits.
        if (direction != Engine::Direction::Up) p.LimitDown = n;
        if (direction != Engine::Direction::Down) p.LimitUp = n;
      });
      !st) {
    return st;
  }
  const std::string what = direction == Engine::Direction::Down ? "下载限速"
                           : direction == Engine::Direction::Up ? "上传限速"
                                                                : "上传和下载限速";
  if (*rate == 0) say(what + "已取消");
  else say(what + "：" + base::formatRate(*rate) + "/s");
  return {};
}

base::Status EngineCore::UseSpeedLimit(std::string_view text) {
  auto rate = limitRate(text);
  if (!rate) return std::unexpected(rate.error());
  // 0 here doesn't lift the saved limits: withTransferLimits only prefers runLimit_ when it is
  // above 0, so "off" falls back to the profile's LimitDown and LimitUp.
  runLimit_ = *rate;
  return {};
}

base::Status EngineCore::SetUploadOptions(const UploadOptions& options) const {
  if (auto st = options.Validate(); !st) return st;
  const std::string current = server();
  // Options are validated first. Mail notices then need the address that Login stores in the
  // profile's Email.
  if ((options.NotifyUpload || options.NotifyDownload) && config_->profile().Email.empty()) {
    return base::fail("邮件通知需要先使用邮箱登录");
  }
  return saveSetting([current, options](Config& c) { c.profileFor(current).uploadOptions = options; });
}

base::Status EngineCore::SetServer(std::string_view text) const {
  auto server = NormalizeServer(base::trimSpace(text));
  if (!server) return std::unexpected(server.error());
  const std::string chosen = *server;
  // Selecting the server and calling profileFor on it happen in one change, so both are saved or
  // reverted together.
  if (auto st = saveSetting([chosen](Config& c) {
        c.Server = chosen;
        c.profileFor(chosen);
      });
      !st) {
    return st;
  }
  say("服务器已保存：" + chosen + "。已切换到该服务器的凭据。");
  return {};
}

base::Status EngineCore::UseServer(std::string_view text) const {
  auto server = NormalizeServer(base::trimSpace(text));
  if (!server) return std::unexpected(server.error());
  // The switch exists only in memory for this run; nothing is saved and nothing is said.
  config_->updateUnsaved([chosen = *server](Config& c) { c.Server = chosen; });
  return {};
}

base::Status EngineCore::RemoveSavedServer(const std::string& server) const {
  // The current server can't be removed, and an unknown name fails instead of saving an unchanged
  // config.
  Config now = config();
  if (server == now.Server) return base::fail("请先切换服务器再删除");
  if (!now.Profiles.contains(server)) return base::fail("服务器记录不存在");
  return saveSetting([server](Config& c) { c.Profiles.erase(server); });
}

base::Result<base::Json> EngineCore::UploadCapabilities(const base::Context& ctx) const {
  base::Json answer = base::Json::object();
  // The server's reply is returned as parsed, with no checks of its own.
  if (auto st = api(ctx, "GET", "/api/upload/config", std::nullopt, &answer); !st) return std::unexpected(st.error());
  return answer;
}

// Same pattern as UploadCapabilities, for the account's usage figures.
base::Result<base::Json> EngineCore::AccountUsage(const base::Context& ctx) const {
  base::Json answer = base::Json::object();
  if (auto st = api(ctx, "GET", "/api/account/usage", std::nullopt, &answer); !st) return std::unexpected(st.error());
  return answer;
}

}  // namespace kestil::client
