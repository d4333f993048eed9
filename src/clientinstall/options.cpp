/*
 * Parses the setup program's command line against one table of option names and kinds, and prints
 * usage from that same table. parseSetupOptions walks the arguments in order and splits each into
 * a name and an optional "=value". It looks the name up in kOptions, takes the next argument as
 * the value for text and number kinds, and lets assign store it in SetupOptions. setupLanguage
 * repeats that scan without ever failing, so the language for messages is known even when parsing
 * fails.
 */
#include "clientinstall/options.h"

#include <charconv>
#include <functional>
#include <optional>
#include <sstream>

#include "client/text/language.h"

namespace kestil::clientinstall {

namespace {

// Bool options may stand alone; Text and Number options need a value, either after "=" or from the
// next argument, and setupUsage prints a type hint for them.
enum class Kind { Bool, Text, Number };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

constexpr OptionDef kOptions[] = {
    {"silent", Kind::Bool, "静默安装"},
    {"language", Kind::Text, "zh-CN / en"},
    {"update", Kind::Bool, "应用内更新"},
    {"wait-pid", Kind::Number, "等待旧窗口退出"},
    {"restart", Kind::Bool, "安装完成后启动客户端"},
    {"uninstall", Kind::Bool, "卸载"},
    {"no-integrate", Kind::Bool, "仅解压程序，不创建快捷方式和注册卸载信息"},
    {"dir", Kind::Text, "安装目录"},
};

// Only these twelve spellings are accepted; anything else, including the empty value of
// "-silent=", gives nullopt and so an error.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// given is false only for a boolean written without "=", which then means true. Text values are
// stored as they are, even when empty.
base::Status assign(SetupOptions& o, const std::string& name, const std::string& value, bool given) {
  auto flag = [&](bool& out) -> base::Status {
    auto b = given ? parseBool(value) : std::optional<bool>(true);
    if (!b) return base::fail("invalid boolean value \"" + value + "\" for -" + name);
    out = *b;
    return {};
  };
  if (name == "silent") return flag(o.silent);
  if (name == "update") return flag(o.update);
  if (name == "restart") return flag(o.restart);
  if (name == "uninstall") return flag(o.uninstall);
  if (name == "no-integrate") return flag(o.noIntegrate);
  if (name == "language") o.language = value;
  if (name == "dir") o.dir = value;
  // from_chars rejects signs, spaces and values beyond uint32_t; the end check rejects trailing
  // text such as "12x".
  if (name == "wait-pid") {
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return base::fail("invalid value \"" + value + "\" for -wait-pid: parse error");
    o.waitPid = pid;
  }
  return {};
}

}  // namespace

base::Result<SetupOptions> parseSetupOptions(const std::vector<std::string>& args) {
  SetupOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or the first argument that is not an option ends parsing, and so does "--"; the
    // arguments after it are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return base::fail("bad flag syntax: " + arg);
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    bool given = eq != std::string::npos;
    std::string value = given ? body.substr(eq + 1) : std::string();
    // Help returns at once, so later arguments are not checked even when they are wrong.
    if (name == "h" || name == "help") {
      o.help = true;
      return o;
    }
    const OptionDef* def = nullptr;
    for (const auto& d : kOptions) {
      if (name == d.name) def = &d;
    }
    if (def == nullptr) return base::fail("flag provided but not defined: -" + name);
    // With "--dir /opt/x", the value is "/opt/x" even when it begins with a dash; a trailing
    // "--dir" with nothing after it fails.
    if (def->kind != Kind::Bool && !given) {
      if (i + 1 >= args.size()) return base::fail("flag needs an argument: -" + name);
      value = args[++i];
      given = true;
    }
    if (auto st = assign(o, name, value, given); !st) return base::fail(st.error());
  }
  return o;
}

// Never fails: unknown names and bad syntax are passed over, and the last language value seen wins
// before it is normalized against the system language.
std::string setupLanguage(const std::vector<std::string>& args) {
  std::string given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    const OptionDef* def = nullptr;
    for (const auto& d : kOptions) {
      if (name == d.name) def = &d;
    }
    // An option that takes the next argument as its value; the value is not
    // an option even when it starts with a dash.
    std::string value;
    if (eq != std::string::npos) {
      value = body.substr(eq + 1);
    } else if (def != nullptr && def->kind != Kind::Bool && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "language") given = value;
  }
  return client::NormalizeLanguageOr(given, client::SystemLanguage());
}

std::string setupUsage(std::string_view language) {
  std::ostringstream out;
  out << "Usage of kestil-setup:\n";
  for (const auto& d : kOptions) {
    out << "  --" << d.name;
    if (d.kind == Kind::Text) out << " string";
    if (d.kind == Kind::Number) out << " uint";
    out << "\n    \t" << client::Translate(d.help, language) << "\n";
  }
  return out.str();
}

}  // namespace kestil::clientinstall
