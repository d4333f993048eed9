/*
 * Turns JSON into text that can go into page script, and takes typed arguments out of the array
 * the page passes to a bound function. scriptJSON dumps strictly, then escapes characters that
 * could end a script element or break a string literal; argText and argFlag check shape and type
 * and fail with one shared message.
 */
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {

std::string scriptJSON(const base::OrderedJson& value) {
  std::string text;
  try {
    // Invalid UTF-8 is the one way a value fails to serialize; it is dropped.
    text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> argText(const base::Json& args, size_t index) {
  // A non-array, an index past the end and a wrong type all fail alike.
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) {
    return base::fail("参数格式无效");
  }
  return args[index].get<std::string>();
}

base::Result<bool> argFlag(const base::Json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_boolean()) return base::fail("参数格式无效");
  return args[index].get<bool>();
}

}  // namespace kestil::clientwindow
