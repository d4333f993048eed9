// Share options carried by every upload and publish.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace kestil::client {

struct UploadOptions {
  bool Encrypt = false;
  bool NotifyUpload = false;
  bool NotifyDownload = false;
  int ExpiryHours = 0;  // 0 leaves the lifetime to the server

  base::Status Validate() const;
  base::OrderedJson toJson() const;
  static base::Result<UploadOptions> fromJson(const base::Json& j);
};

}  // namespace kestil::client
