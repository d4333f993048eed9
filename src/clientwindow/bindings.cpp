// The chat page's host functions for settings, the task history and the
// desktop services, and the order in which the page finds them all.
#include "base/files.h"
#include "base/rate_limit.h"
#include "base/utf8.h"
#include "client/core/task_history.h"
#include "client/text/language.h"
#include "clientwindow/desktop_bindings.h"
#include "clientwindow/host.h"
#include "clientwindow/native.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {
namespace {

constexpr auto kSettingsLimit = std::chrono::seconds(15);
// How long the server dot waits for the server before it turns red.
constexpr auto kServerCheckLimit = std::chrono::seconds(10);

// Releases a taken claim on every way out of a settings call.
struct ClaimRelease {
  RequestRunner& requests;
  ~ClaimRelease() { requests.release(); }
};

using Bind = base::Status (*)(WindowState&);

// A claiming host function: it runs only while no request and no other
// settings call runs, and holds the claim until it returns.
base::Status bindClaiming(WindowState& s, const std::string& name, Binding fn) {
  return s.channel().page().bind(name, [&s, fn = std::move(fn)](const base::Json& args) -> BindingResult {
    if (auto st = s.requests().claim(); !st) return std::unexpected(st.error());
    ClaimRelease claim{s.requests()};
    return fn(args);
  });
}

// The same for a call that waits for the server: the claim is taken on the
// UI thread, the work and the claim's release happen on a worker.
base::Status bindClaimingInBackground(WindowState& s, const std::string& name, Binding fn) {
  return s.channel().page().bindAsync(name, [&s, fn = std::move(fn)](const base::Json& args, Reply reply) {
    if (auto st = s.requests().claim(); !st) return reply(std::unexpected(st.error()));
    s.answerInBackground(
        [&s, fn, args]() -> BindingResult {
          ClaimRelease claim{s.requests()};
          return fn(args);
        },
        std::move(reply));
  });
}

// A settings read from the server, bounded by the settings limit under the
// application's context; the server's JSON object as it came.
BindingResult settingsFromServer(
    WindowState& s, base::Result<base::Json> (client::Engine::*read)(const base::Context&) const) {
  auto answer = (s.engine().*read)(s.app().withTimeout(kSettingsLimit));
  if (!answer) return std::unexpected(answer.error());
  return base::OrderedJson::parse(answer->dump());
}

// How the page names a transfer: a download by its link, anything else by
// its first path's last element.
std::string transferName(const client::Task& t) {
  if (t.Kind == "download" || t.Kind == "download-folder") return t.Target;
  const auto lines = base::splitLines(t.Target);
  if (lines.empty()) return t.Target;
  std::string name = base::baseName(std::string(lines.front()));
  return lines.size() > 1 ? name + " …" : name;
}

// What the last session left for "继续" to carry on, as the page lists it at
// start; an unreadable history only leaves the list empty.
base::OrderedJson unfinishedTransfers(const client::Config& cfg) {
  base::OrderedJson list = base::OrderedJson::array();
  auto remembered = client::rememberedTransfer(cfg);
  if (!remembered || !*remembered) return list;
  const client::Task& t = **remembered;
  list.push_back({{"kind", t.Kind},   {"target", t.Target}, {"name", transferName(t)},
                  {"status", t.Status}, {"done", t.Done},     {"total", t.Total}});
  return list;
}

base::Status bindAppInfo(WindowState& s) {
  return s.channel().page().bind("appInfo", [&s](const base::Json&) -> BindingResult {
    client::Config cfg = s.engine().config();
    client::Profile p = cfg.profile();
    return base::OrderedJson{{"version", client::kVersion}, {"server", cfg.Server},
                             {"parallel", p.Parallel},      {"email", p.Email},
                             {"loginEmail", p.LoginEmail()}, {"language", cfg.Language},
                             {"unfinished", unfinishedTransfers(cfg)}};
  });
}

// Whether the current server answers. Any answer counts, a refusal too: the
// dot says the server is there, not that every request will pass.
base::Status bindServerStatus(WindowState& s) {
  return s.channel().page().bindAsync("serverStatus", [&s](const base::Json&, Reply reply) {
    s.answerInBackground(
        [&s]() -> BindingResult {
          auto answer = s.engine().UploadCapabilities(s.app().withTimeout(kServerCheckLimit));
          if (answer || answer.error().is(base::ErrorKind::API)) return base::OrderedJson{{"answered", true}};
          const std::string chinese = client::LocalizeError(answer.error(), "zh-CN").message();
          const std::string english = client::LocalizeError(answer.error(), "en").message();
          return base::OrderedJson{{"answered", false},
                                   {"text", client::LocalizeError(answer.error(), s.language()).message()},
                                   {"texts", {{"zh-CN", chinese}, {"en", english}}}};
        },
        std::move(reply));
  });
}

base::Status bindOpenTaskHistory(WindowState& s) {
  return s.channel().page().bind("openTaskHistory", [&s](const base::Json&) -> BindingResult {
    if (auto st = s.history().open(); !st) return std::unexpected(st.error());
    return base::OrderedJson();
  });
}

// The current server's saved speed limits as the user writes them ("8M"),
// empty where there is none.
base::OrderedJson speedLimits(const client::Profile& p) {
  auto text = [](int64_t rate) { return rate > 0 ? base::formatRate(rate) : std::string(); };
  return base::OrderedJson{{"down", text(p.LimitDown)}, {"up", text(p.LimitUp)}};
}

base::Status bindUploadSettings(WindowState& s) {
  return bindClaimingInBackground(s, "uploadSettings", [&s](const base::Json&) -> BindingResult {
    auto capabilities = settingsFromServer(s, &client::Engine::UploadCapabilities);
    if (!capabilities) return capabilities;
    client::Profile p = s.engine().profile();
    return base::OrderedJson{{"options", p.uploadOptions.toJson()},
                             {"capabilities", std::move(*capabilities)},
                             {"email", p.Email},
                             {"limits", speedLimits(p)}};
  });
}

// Saves the limits the page names ("down", "up": text as typed, "off" to
// lift one) through the engine's own check, down first; answers the limits
// now saved, so a refused second one still shows the first as saved.
base::Status bindSaveSpeedLimits(WindowState& s) {
  return bindClaiming(s, "saveSpeedLimits", [&s](const base::Json& args) -> BindingResult {
    if (!args.is_array() || args.empty() || !args[0].is_object()) return base::fail("参数格式无效");
    using Direction = client::Engine::Direction;
    for (const auto& [key, direction] : {std::pair{"down", Direction::Down}, std::pair{"up", Direction::Up}}) {
      auto it = args[0].find(key);
      if (it == args[0].end()) continue;
      if (!it->is_string()) return base::fail("参数格式无效");
      if (auto st = s.engine().SetSpeedLimit(direction, it->get<std::string>()); !st) {
        return std::unexpected(st.error());
      }
    }
    return speedLimits(s.engine().profile());
  });
}

base::Status bindSaveUploadSettings(WindowState& s) {
  return bindClaiming(s, "saveUploadSettings", [&s](const base::Json& args) -> BindingResult {
    if (!args.is_array() || args.empty() || !args[0].is_object()) return base::fail("参数格式无效");
    auto options = client::UploadOptions::fromJson(args[0]);
    if (!options) return std::unexpected(options.error());
    if (auto st = s.engine().SetUploadOptions(*options); !st) return std::unexpected(st.error());
    return base::OrderedJson();
  });
}

base::Status bindAccountUsage(WindowState& s) {
  return bindClaimingInBackground(s, "accountUsage",
                                  [&s](const base::Json&) { return settingsFromServer(s, &client::Engine::AccountUsage); });
}

base::OrderedJson serverList(const client::Config& cfg) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& summary : cfg.SavedServers()) list.push_back(summary.toJson());
  return list;
}

base::Status bindSavedServers(WindowState& s) {
  return bindClaiming(s, "savedServers",
                      [&s](const base::Json&) -> BindingResult { return serverList(s.engine().config()); });
}

base::Status bindDeleteSavedServer(WindowState& s) {
  return bindClaiming(s, "deleteSavedServer", [&s](const base::Json& args) -> BindingResult {
    auto server = argText(args, 0);
    if (!server) return std::unexpected(server.error());
    if (auto st = s.engine().RemoveSavedServer(*server); !st) return std::unexpected(st.error());
    return serverList(s.engine().config());
  });
}

base::Status bindSetLanguage(WindowState& s) {
  return s.channel().page().bind("setLanguage", [&s](const base::Json& args) -> BindingResult {
    auto tag = argText(args, 0);
    if (!tag) return std::unexpected(tag.error());
    if (auto st = s.requests().check(); !st) return std::unexpected(st.error());
    // The page re-renders in the new language; no chat line is needed.
    if (auto st = s.engine().SetLanguage(*tag, client::Engine::Confirm::Quietly); !st) {
      return std::unexpected(st.error());
    }
    if (WebView* view = s.channel().view()) view->setTitle(chatWindowTitle(s.engine().language()));
    s.history().relabel();
    return base::OrderedJson();
  });
}

base::Status bindChoosePath(WindowState& s) {
  return s.channel().page().bindAsync("choosePath", [&s](const base::Json& args, Reply reply) {
    auto folder = argFlag(args, 0);
    if (!folder) return reply(std::unexpected(folder.error()));
    if (auto st = s.requests().check(); !st) return reply(std::unexpected(st.error()));
    std::string language = s.language();
    WebView* view = s.channel().view();
    choosePath(view ? view->nativeWindow() : nullptr, *folder, language, [reply, language](auto paths) {
      if (!paths) return reply(std::unexpected(client::LocalizeError(paths.error(), language)));
      reply(base::OrderedJson(*paths));
    });
  });
}

base::Status bindOpenURL(WindowState& s) { return s.channel().page().bind("openURL", openURLBinding()); }

base::Status bindRevealPath(WindowState& s) {
  return s.channel().page().bindAsync("revealPath", revealPathBinding([&s] { return s.language(); }));
}

base::Status bindReadClipboard(WindowState& s) {
  return s.channel().page().bindAsync("readClipboard", [&s](const base::Json&, Reply reply) {
    clipboardContent([reply, language = s.language()](base::Result<ClipboardContent> content) {
      if (!content) return reply(std::unexpected(client::LocalizeError(content.error(), language)));
      reply(content->toJson());
    });
  });
}

}  // namespace

base::Status bindChatFunctions(const std::shared_ptr<WindowState>& state) {
  using Shared = base::Status (*)(const std::shared_ptr<WindowState>&);
  // The page's order: a failing one ends start-up.
  const std::vector<std::variant<Bind, Shared>> order = {
      bindAppInfo,        bindOpenTaskHistory,   bindUploadSettings, bindSaveUploadSettings, bindSaveSpeedLimits,
      bindAccountUsage,   bindSavedServers,      bindDeleteSavedServer, bindSetLanguage,    bindCheckUpdate,
      bindSendMessage,    bindDownloadUpdate,    bindApplyUpdate,    bindPauseTask,          bindAnswerPrompt,
      bindChoosePath,     bindOpenURL,           bindRevealPath,     bindReadClipboard,      bindWindowReady,
      bindServerStatus,   bindPauseAndClose};
  for (const auto& b : order) {
    base::Status st = std::holds_alternative<Bind>(b) ? std::get<Bind>(b)(*state) : std::get<Shared>(b)(state);
    if (!st) return st;
  }
  return {};
}

}  // namespace kestil::clientwindow
