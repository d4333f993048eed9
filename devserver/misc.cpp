/*
 * Gives routeMisc a body that registers no routes on either server.
 */
#include "devserver/internal.h"

namespace kestil::devserver {
void Server::Impl::routeMisc() {}
}  // namespace kestil::devserver
