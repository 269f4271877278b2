#include "platform/winhost/virtdisk.h"

#include <memory>

#include "platform/strfmt/strfmt.h"

namespace winhost {

namespace {

// The system's message for the codes the backends report (FormatMessage text).
std::string systemMessage(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorNotReady: return "The device is not ready.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorDiskFull: return "There is not enough space on the disk.";
  }
  return strfmt::Sprintf("Winapi error #%d", static_cast<int64_t>(code));
}

}  // namespace

errors::Error SystemError(uint32_t code) {
  return errors::WithDetail(systemMessage(code), std::make_shared<SystemCode>(code));
}

uint32_t SystemCodeOf(const errors::Error& err) {
  const auto* c = errors::As<SystemCode>(err);
  return c ? c->code : 0;
}

}  // namespace winhost
