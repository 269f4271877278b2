#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "service/clusterclient/clusterclient.h"
#include "service/log/log.h"

namespace clusterclient {

namespace {

// The wait package's timeout text, for the condition-style polls.
const errors::Error& errWaitTimeout() {
  static const errors::Error e = errors::New("timed out waiting for the condition");
  return e;
}

class pollerProxy : public Poller {
 public:
  explicit pollerProxy(clk::Clock& clock) : clock_(&clock) {}

  errors::Error PollImmediate(Duration interval, Duration timeout, const ConditionFunc& condition) override {
    return poll(interval, timeout, true, condition);
  }

  errors::Error PollImmediateInfinite(Duration interval, const ConditionFunc& condition) override {
    return poll(interval, Duration::zero(), false, condition);
  }

  std::pair<std::any, errors::Error> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                             const GetterFunc& getter) override {
    std::any value;
    errors::Error lastErr;
    errors::Error err = poll(interval, timeout, true, [&]() -> std::pair<bool, errors::Error> {
      auto [v, e] = getter();
      value = std::move(v);
      lastErr = e;
      if (!e) return {true, {}};
      if (IsDeniedRequestError(e)) return {false, e};
      svclog::V(6).Info(e.Message() + ", retrying");
      return {false, {}};
    });
    if (err) return {std::any(), lastErr ? lastErr : err};
    return {std::move(value), {}};
  }

  errors::Error PollImmediateInfiniteWithGetter(Duration interval, const GetterFunc& getter) override {
    return poll(interval, Duration::zero(), false, [&]() -> std::pair<bool, errors::Error> {
      auto [v, e] = getter();
      const bool* final = std::any_cast<bool>(&v);
      if (final && *final) {
        svclog::V(6).Info(e ? e.Message() : std::string("final failure"));
        return {false, e ? e : errors::New("final failure")};
      }
      if (!e) return {true, {}};
      if (IsDeniedRequestError(e)) return {false, e};
      svclog::V(6).Info(e.Message() + ", retrying");
      return {false, {}};
    });
  }

 private:
  // The condition runs at once, then on every tick of `interval` counted from
  // the start; the limit is checked between attempts, never during one.
  errors::Error poll(Duration interval, Duration timeout, bool limited, const ConditionFunc& condition) {
    clk::Ticker ticker(*clock_, interval);
    clk::Time limit = limited ? ticker.Start() + timeout : clk::Time::max();
    for (;;) {
      auto [done, err] = condition();
      if (err) return err;
      if (done) return {};
      if (limited && clock_->Now() >= limit) return errWaitTimeout();
      if (!ticker.WaitUntil(limit)) return errWaitTimeout();
    }
  }

  clk::Clock* clock_;
};

}  // namespace

std::shared_ptr<Poller> NewPoller(clk::Clock& clock) { return std::make_shared<pollerProxy>(clock); }

bool IsDeniedRequestError(const errors::Error& err) {
  if (!err) return false;
  return text::ToLowerASCII(err.Message()).find("denied the request") != std::string::npos;
}

}  // namespace clusterclient
