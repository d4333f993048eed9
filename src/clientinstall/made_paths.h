// The places setup makes outside its own folder, and taking them away again
// without ever taking what the user put there: folders made in one run are
// remembered so that a failed run removes them, and a file or link goes only
// while it still is exactly what setup made, checked at the moment of removal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace kestil::clientinstall {

// Makes `path` and its missing parents (`mode`, as the umask allows); the
// folders it made are appended to `made`, parents first.
base::Status makeFolders(const std::string& path, unsigned mode, std::vector<std::string>& made);
// Removes the folders of `made`, the deepest first, each only while empty.
void removeEmptyFolders(const std::vector<std::string>& made);

// What setup left at a path: a link with the target it gave it, or a file
// with the SHA-256 (hex) of the bytes it wrote.
struct MadeThing {
  bool link = false;
  std::string target;  // link: where it points (relative targets count from its folder)
  std::string sha256;  // file
};

// The SHA-256 of `bytes`, as MadeThing holds it.
inline std::string madeDigest(std::string_view bytes) { return base::hexEncode(base::bytesOf(base::sha256(bytes))); }

// Removes `path` if it is `made`. The entry is first moved to a private name
// in its folder (never replacing anything) and checked there, so that
// whatever is put at `path` meanwhile stays; an entry that is not `made` is
// moved back. Returns the path of what was kept, empty when it was removed
// or nothing was there. That path is `path` itself, unless something new
// took the name while ours was being checked: then it is the private name,
// which the user has to be told about.
base::Result<std::string> removeIfStillMade(const std::string& path, const MadeThing& made);

}  // namespace kestil::clientinstall
