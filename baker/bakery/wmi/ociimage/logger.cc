#include "baker/bakery/wmi/ociimage/ociimage.h"

namespace ociimage {

std::shared_ptr<NoopLogger> NewNoopLogger() { return std::make_shared<NoopLogger>(); }

void LevelLogger::Tracef(std::string_view format, const std::vector<strfmt::Arg>& values) {
  if (LogLevel == 0) logger->Logf(format, values);
}

void LevelLogger::Debugf(std::string_view format, const std::vector<strfmt::Arg>& values) {
  if (LogLevel <= 1) logger->Logf(format, values);
}

void LevelLogger::Warnf(std::string_view format, const std::vector<strfmt::Arg>& values) {
  if (LogLevel <= 2) logger->Logf("Warning: " + std::string(format), values);
}

void LevelLogger::Errorf(std::string_view format, const std::vector<strfmt::Arg>& values) {
  logger->Logf("Error: " + std::string(format), values);
}

void LevelLogger::Logf(std::string_view format, const std::vector<strfmt::Arg>& values) {
  logger->Logf(format, values);
}

}  // namespace ociimage
