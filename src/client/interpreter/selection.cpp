// The text form in which a selection of files and folders reaches the
// interpreter.
#include "base/json.h"
#include "base/utf8.h"
#include "client/interpreter/interpreter.h"
#include "client/files/typed_path.h"

namespace kestil::client {

base::Result<SelectionMessage> parseSelectionMessage(std::string_view text) {
  constexpr std::string_view kPrefix = "publish-selection ";
  SelectionMessage out;
  if (text.starts_with(kPrefix)) {
    out.recognised = true;
    auto j = base::parseJson(text.substr(kPrefix.size()));
    if (!j || !j->is_array()) return base::fail("多文件上传记录损坏，请重新粘贴文件");
    for (const auto& item : *j) {
      if (!item.is_string()) return base::fail("多文件上传记录损坏，请重新粘贴文件");
      out.paths.push_back(item.get<std::string>());
    }
    return out;
  }
  if (text.find('\n') == std::string_view::npos) return out;
  std::vector<std::string> paths;
  for (std::string_view line : base::splitLines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string path = cleanPath(line);
    if (path.empty()) continue;
    // A selection line is an absolute local path; anything else means the
    // text was meant for the other rules.
    if (!path.starts_with('/')) return out;
    paths.push_back(std::move(path));
  }
  if (paths.size() < 2) return out;
  out.recognised = true;
  out.paths = std::move(paths);
  return out;
}

}  // namespace kestil::client
