/*
 * Builds two host functions shared by the pages: openURL answers synchronously, and revealPath
 * replies through a callback once the file manager call ends.
 */
#include "clientwindow/desktop_bindings.h"

#include "client/text/language.h"
#include "clientwindow/native.h"
#include "clientwindow/script_json.h"

namespace kestil::clientwindow {

Binding openURLBinding() {
  return [](const base::Json& args) -> BindingResult {
    auto address = argText(args, 0);
    if (!address) return std::unexpected(address.error());
    if (auto st = openURL(*address); !st) return std::unexpected(st.error());
    return base::OrderedJson();
  };
}

AsyncBinding revealPathBinding(std::function<std::string()> language) {
  return [language = std::move(language)](const base::Json& args, Reply reply) {
    auto path = argText(args, 0);
    if (!path) return reply(std::unexpected(path.error()));
    // language() is read when the page calls, so an error is localized in the language current at
    // that moment.
    revealPath(*path, [reply, language = language()](base::Status st) {
      if (!st) return reply(std::unexpected(client::LocalizeError(st.error(), language)));
      reply(base::OrderedJson());
    });
  };
}

}  // namespace kestil::clientwindow
