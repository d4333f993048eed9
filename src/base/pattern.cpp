/*
 * Wraps an RE2 expression behind a pointer to a private Impl, so that callers never include RE2.
 * Each Pattern compiles its expression once, and the matching methods read it without changing it.
 */
#include "base/pattern.h"

#include <re2/re2.h>

namespace kestil::base {

struct Pattern::Impl {
  RE2 re;
  Impl(std::string_view expression, const RE2::Options& options) : re(expression, options) {}
};

namespace {

RE2::Options patternOptions() {
  RE2::Options options;
  // A bad expression is found by its callers' tests, not by a line on stderr.
  options.set_log_errors(false);
  // With dot_nl off, "." stops at line breaks unless the expression itself turns on (?s).
  options.set_dot_nl(false);
  return options;
}

}  // namespace

Pattern::Pattern(std::string_view expression) : impl_(std::make_unique<Impl>(expression, patternOptions())) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

bool Pattern::fullMatch(std::string_view text, std::vector<std::string>* groups) const {
  if (groups == nullptr) return RE2::FullMatch(text, impl_->re);
  // RE2 returns -1 here when the expression failed to compile.
  const int n = impl_->re.NumberOfCapturingGroups();
  if (n < 0) return false;
  // Each slot starts empty, so a group that took no part in the match stays "".
  groups->assign(static_cast<size_t>(n), std::string());
  std::vector<RE2::Arg> args;
  std::vector<const RE2::Arg*> argp;
  // Reserving first keeps `args` from reallocating, so the pointers collected into `argp` stay
  // valid.
  args.reserve(groups->size());
  for (std::string& g : *groups) args.emplace_back(&g);
  for (const RE2::Arg& a : args) argp.push_back(&a);
  return RE2::FullMatchN(text, impl_->re, argp.data(), n);
}

bool Pattern::replace(std::string& text, std::string_view rewrite) const {
  return RE2::Replace(&text, impl_->re, rewrite);
}

}  // namespace kestil::base
