#include "devserver/internal.h"

namespace kestil::devserver {
void Server::Impl::routeSites() {}
}  // namespace kestil::devserver
