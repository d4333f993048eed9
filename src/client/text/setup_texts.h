// The setup program's texts with their English rows. They live in their own
// file of the texts room, which setup links, and the translation table takes
// them in with the engine's: the console shows some of them too (the window
// runtime check, a failed update's setup).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestil::client {

std::vector<std::pair<std::string, std::string>> setupRows();

}  // namespace kestil::client
