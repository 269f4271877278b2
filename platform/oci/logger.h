// The leveled logger the registry client writes to: Tracef, Debugf, Warnf,
// Errorf and Logf with Go-style formats. Callers adapt it to their own logging.
#pragma once

#include <string_view>
#include <vector>

#include "platform/strfmt/strfmt.h"

namespace oci {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Tracef(std::string_view format, const std::vector<strfmt::Arg>& args) = 0;
  virtual void Debugf(std::string_view format, const std::vector<strfmt::Arg>& args) = 0;
  virtual void Warnf(std::string_view format, const std::vector<strfmt::Arg>& args) = 0;
  virtual void Errorf(std::string_view format, const std::vector<strfmt::Arg>& args) = 0;
  virtual void Logf(std::string_view format, const std::vector<strfmt::Arg>& args) = 0;
};

}  // namespace oci
