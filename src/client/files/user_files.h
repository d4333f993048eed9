// The one owner of every name the client creates, replaces or removes in a
// folder the user can see (docs/user-files.md). Three rules live here:
//  - a decision about a name is re-checked at the moment of acting: a file
//    is replaced only while it is still exactly the file the decision saw;
//  - a new name never replaces anything;
//  - our internal names (part files, resume records, their locks) are
//    reserved: a name from outside that ends like one is given another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/files/file_ops.h"

namespace kestil::client {

// The part file and the resume record kept beside a download.
inline constexpr const char* kPartSuffix = ".kestil-vo.part";
inline constexpr const char* kRecordSuffix = ".kestil-vo.json";

// Whether `name` (one path element) ends like one of the files the client
// keeps beside a download: the part file, the resume record, its lock.
bool isReservedName(std::string_view name);

// "name (ID).ext" for the last element of `path`, shortened on a UTF-8
// boundary so that element, with our longest suffix after it, keeps within
// the 255 bytes a name may have.
std::string besideName(std::string_view path, std::string_view id);

// A name from outside (a server's file name, a site entry, a sealed name)
// as the client may create it: a reserved one gets besideName.
std::string unreservedName(std::string_view name, std::string_view id);

// What a decision saw at a name: nothing, or one file with its identity.
// `digest` (64 hex digits or the manifest form) is set when the decision
// rested on the file's bytes too, as for a file we wrote earlier.
struct SeenFile {
  bool exists = false;
  FileInfo info;
  std::string digest;

  // What is at `path` now (links not followed).
  static base::Result<SeenFile> at(const std::string& path);
};

enum class Placed {
  New,       // the name was free and is now the file's
  Replaced,  // the seen file gave way
  Taken,     // something else holds the name: nothing moved
};

// Moves the finished file `from` to the name `to`, as `seen` allows: onto a
// free name only when it saw nothing there, and over the file it saw only
// while that file is still the same object with the same size, write time
// and (when set) digest. The check and the swap are one step for the file
// system: the names are exchanged, the file now at `from` is examined, and
// the exchange is undone when it is not the one seen. Anything else at `to`
// is Taken and stays as it is.
base::Result<Placed> placeFile(const base::Context& ctx, const std::string& from, const std::string& to,
                               const SeenFile& seen);

// Removes `path` only while it is the file `seen` describes; false when
// something else is there (it stays).
base::Result<bool> removeSeen(const base::Context& ctx, const std::string& path, const SeenFile& seen);

// A server-given name made safe to create in a folder: never a path, never a
// device name, never hidden, never empty; "download.bin" when nothing usable
// is left. Controls that show (C0, DEL, line breaks) become "_"; controls
// nobody sees (C1, bidi) are dropped, so the name is what it looks like.
std::string safeFilename(std::string_view name);
// "name (ID).ext" for "name.ext": where a download goes when a different
// file holds its name. The extension is the text from the last "." of the
// last path element; a long name is shortened to keep within 255 bytes
// (besideName).
std::string nameWithID(std::string_view path, std::string_view id);

}  // namespace kestil::client
