// Packing a folder or a selection into one ZIP archive before it is sealed:
// stored entries in a fixed order with each file's own size, time and mode,
// so unchanged contents give byte-identical archives (the archive's checksum
// is part of the envelope key that lets an interrupted upload resume).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/files/walk.h"

namespace kestil::client {

// Called with the bytes packed so far and the bytes to pack.
using PackProgress = std::function<void(int64_t done, int64_t total)>;

// Every regular file under `folder`, depth first in ascending name order,
// named by its path inside the folder. Links and special files are refused.
// Writes the archive into `fd` and returns its checksum text.
base::Result<std::string> packFolder(const base::Context& ctx, const std::string& folder, int fd,
                                     const PackProgress& progress = {});

// The selected files in list order, named by their `Relative` names.
base::Result<std::string> packSelection(const base::Context& ctx, const std::vector<SelectionFile>& files, int fd,
                                        const PackProgress& progress = {});

}  // namespace kestil::client
