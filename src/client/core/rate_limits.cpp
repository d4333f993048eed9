// The speed limits of one transfer: this run's ("--limit-rate") over the
// server's saved ones, each a bucket shared by every connection the transfer
// opens, so parallel parts together keep to it.
#include "base/rate_limit.h"
#include "client/core/engine_core.h"

namespace kestil::client {

EngineCore EngineCore::withTransferLimits() const {
  EngineCore limited = *this;
  const Profile p = config_->profile();
  const int64_t down = runLimit_ > 0 ? runLimit_ : p.LimitDown;
  const int64_t up = runLimit_ > 0 ? runLimit_ : p.LimitUp;
  limited.downLimit_ = down > 0 ? std::make_shared<base::RateLimiter>(down) : nullptr;
  limited.upLimit_ = up > 0 ? std::make_shared<base::RateLimiter>(up) : nullptr;
  return limited;
}

}  // namespace kestil::client
