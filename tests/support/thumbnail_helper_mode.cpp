// Uploads of videos start the running program as the preview helper. In a
// test program that is the test program itself, which must then behave like
// the real programs and do nothing else, or it would run every test again.
#include <cstdlib>

#include "client/desktop/thumbnail.h"

namespace {
[[maybe_unused]] const bool helperMode = [] {
  if (kestil::client::HandleThumbnailHelper()) std::_Exit(0);
  return false;
}();
}  // namespace
