#include "base/json.h"
#include "clientcli/output_style.h"

namespace kestil::clientcli {

std::string eventJsonLine(const client::Event& event, const std::string& translatedText) {
  base::OrderedJson j = event.toJson();
  if (!translatedText.empty()) j["text"] = translatedText;
  // A script reads a progress line's figures without guessing at defaults.
  if (event.Kind == client::EventKind::Progress || event.Kind == client::EventKind::Stage) {
    j["done"] = event.Done;
    j["total"] = event.Total;
  }
  // nlohmann escapes control characters and line breaks inside strings, so
  // a server's words can never end the line early.
  return base::dumpCompact(j);
}

bool PlainProgressGate::pass(Clock::time_point now, int64_t done, int64_t total) {
  const int64_t tenth = total > 0 ? done * 10 / total : 0;
  const bool first = !last_ || total != lastTotal_;
  if (!first && tenth <= lastTenth_ && now - *last_ < kInterval) return false;
  last_ = now;
  lastTenth_ = tenth;
  lastTotal_ = total;
  return true;
}

}  // namespace kestil::clientcli
