/*
 * Checks, writes and reads the share options of an upload. toJson writes the four fields in a
 * fixed key order. fromJson returns the defaults for null, rejects a non-object, and hands each
 * getter its field's default.
 */
#include "client/sharing.h"

namespace kestil::client {

using base::Json;
using base::OrderedJson;

base::Status UploadOptions::Validate() const {
  // Zero passes this check and leaves the lifetime to the server.
  if (ExpiryHours < 0 || ExpiryHours > 8760) return base::fail("有效期范围为 1–8760 小时，0 表示服务器默认");
  return {};
}

OrderedJson UploadOptions::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["encrypt"] = Encrypt;
  j["notifyUpload"] = NotifyUpload;
  j["notifyDownload"] = NotifyDownload;
  j["expiryHours"] = ExpiryHours;
  return j;
}

base::Result<UploadOptions> UploadOptions::fromJson(const Json& j) {
  UploadOptions o;
  if (j.is_null()) return o;
  if (!j.is_object()) return base::fail("json: cannot unmarshal uploadOptions");
  auto encrypt = base::getBool(j, "encrypt", o.Encrypt);
  if (!encrypt) return std::unexpected(encrypt.error());
  auto notifyUp = base::getBool(j, "notifyUpload", o.NotifyUpload);
  if (!notifyUp) return std::unexpected(notifyUp.error());
  auto notifyDown = base::getBool(j, "notifyDownload", o.NotifyDownload);
  if (!notifyDown) return std::unexpected(notifyDown.error());
  auto hours = base::getInt(j, "expiryHours", o.ExpiryHours);
  if (!hours) return std::unexpected(hours.error());
  if (*hours < INT32_MIN || *hours > INT32_MAX) return base::fail("json: cannot unmarshal number into expiryHours");
  // Fields are assigned only after every key has been read, so a failing key returns no partly
  // filled options.
  o.Encrypt = *encrypt;
  o.NotifyUpload = *notifyUp;
  o.NotifyDownload = *notifyDown;
  o.ExpiryHours = static_cast<int>(*hours);
  return o;
}

}  // namespace kestil::client
