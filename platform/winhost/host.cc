#include "platform/winhost/host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "platform/strfmt/strfmt.h"

namespace winhost {

namespace {

constexpr const char* kTimeScaleVar = "KR_HOST_TIME_SCALE";
constexpr const char* kTraceVar = "KR_HOST_TRACE";

// The parsed setting: 0 when unset, -1 when invalid, else the factor.
double parseTimeScale() {
  const char* v = std::getenv(kTimeScaleVar);
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(v, &end);
  if (errno != 0 || end == v || *end != '\0' || !std::isfinite(f) || f <= 0) return -1;
  return f;
}

}  // namespace

double TimeScale() {
  static const double scale = [] {
    double f = parseTimeScale();
    return f > 0 ? f : 1.0;
  }();
  return scale;
}

errors::Error CheckHostSettings() {
  if (parseTimeScale() < 0) {
    return errors::New(strfmt::Sprintf("invalid %s %q: want a positive number", kTimeScaleVar,
                                       std::string(std::getenv(kTimeScaleVar))));
  }
  return {};
}

clk::Clock& HostClock() {
  static clk::Clock* clock = [] () -> clk::Clock* {
    double scale = TimeScale();
    if (scale == 1.0) return &clk::Real();
    return new clk::Accelerated(1.0 / scale);  // lives for the whole process
  }();
  return *clock;
}

void Trace(const nlohmann::ordered_json& event) {
  const char* path = std::getenv(kTraceVar);
  if (path == nullptr || *path == '\0') return;
  auto line = json::Marshal(event);
  if (!line) return;
  std::string text = std::move(*line);
  text.push_back('\n');
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write keeps the line whole among concurrent writers (O_APPEND).
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace winhost
