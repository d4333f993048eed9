// Download receipts: they tell the sharer that a file was asked for and
// arrived. They are a courtesy to the sharer, so a failure is only mentioned.
#include "client/core/engine_core.h"

namespace kestil::client {

void reportDownload(const EngineCore& engine, const base::Context& ctx, std::string_view fileID,
                    std::string_view receiptToken, std::string_view event) {
  if (receiptToken.empty()) return;
  base::OrderedJson body = base::OrderedJson::object();
  body["fileID"] = std::string(fileID);
  body["token"] = std::string(receiptToken);
  body["event"] = std::string(event);
  if (auto st = engine.api(ctx, "POST", "/api/share/receipt", body); !st) {
    engine.say("下载回执未能发送，文件传输不受影响。");
  }
}

}  // namespace kestil::client
