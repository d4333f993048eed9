// What the build says about the product: its version, the server used when
// none is configured, the example LAN host of help texts and errors, and the
// prefix every API key starts with. Texts, setup and the engine all read them.
#pragma once

namespace kestil::client {

inline constexpr const char* kDefaultServer = KESTIL_DEFAULT_SERVER;
inline constexpr const char* kLanHost = KESTIL_LAN_HOST;
inline constexpr const char* kKeyPrefix = KESTIL_KEY_PREFIX;
inline constexpr const char* kVersion = KESTIL_VERSION;

}  // namespace kestil::client
