// Regular expressions over RE2, which nothing outside base includes. RE2's
// syntax; matching takes time linear in the text, whatever the expression.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestil::base {

class Pattern {
 public:
  // "." does not match a line break unless the expression says (?s). An
  // expression that does not compile matches nothing (the expressions are the
  // program's own, so a test finds such a one).
  explicit Pattern(std::string_view expression);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Whether the whole of `text` matches. With `groups`, it receives the text
  // of each capturing group ("" for one that took no part).
  bool fullMatch(std::string_view text, std::vector<std::string>* groups = nullptr) const;
  // Replaces the first match in `text` by `rewrite`, in which \1 to \9 stand
  // for the groups and \\ for a backslash; false, with `text` unchanged, when
  // nothing matches.
  bool replace(std::string& text, std::string_view rewrite) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestil::base
