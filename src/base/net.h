// The few socket-level calls the HTTP client makes itself; one implementation
// per platform (net_linux.cpp).
#pragma once

#include <curl/curl.h>

#include <string>

namespace kestil::base::net {

// Whether `text` is an IP address literal of the loopback interface:
// 127.0.0.0/8, ::1, or an IPv4-mapped 127 address.
bool isLoopbackAddress(const std::string& text);

// A socket for curl that child processes do not inherit; CURL_SOCKET_BAD on
// failure.
curl_socket_t openSocket(int family, int type, int protocol);
int closeSocket(curl_socket_t fd);
// Marks a descriptor made by another library (Asio's sockets) so that child
// processes do not inherit it.
void keepFromChildren(int fd);

}  // namespace kestil::base::net
