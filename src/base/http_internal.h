// Pieces of the HTTP client that are pure functions, kept apart so the tests
// can check them directly.
#pragma once

#include <string>
#include <string_view>

namespace kestil::base::http::internal {

// Proxy settings as the environment gives them; empty means unset.
struct ProxyEnv {
  std::string http;     // http_proxy, else HTTP_PROXY
  std::string https;    // https_proxy, else HTTPS_PROXY
  std::string all;      // all_proxy, else ALL_PROXY
  std::string noProxy;  // no_proxy, else NO_PROXY
};

ProxyEnv proxyFromEnvironment();

// The proxy to use for a URL with this (lower-case) scheme and host, or "" for
// a direct connection. no_proxy is left to the transport, which matches it.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host);

// localhost, 127.0.0.0/8 and ::1 (also IPv4-mapped), with or without brackets.
bool isLoopbackHost(std::string_view host);

}  // namespace kestil::base::http::internal
