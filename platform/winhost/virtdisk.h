// The Windows virtual disk API (virtdisk.dll) as the VHDX code uses it, plus
// closing a handle. Every call that fails gives an error carrying the system
// error code (see SystemCode); its text is the system's message for the code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace winhost {

// An open virtual disk; 0 is never a valid handle.
using VirtualDiskHandle = uintptr_t;

// ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME: the disk stays attached after
// its handle is closed, until it is detached explicitly.
constexpr uint32_t kAttachPermanentLifetime = 4;

// Windows system error codes the backends report.
constexpr uint32_t kErrorFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
constexpr uint32_t kErrorAccessDenied = 5;        // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorInvalidHandle = 6;       // ERROR_INVALID_HANDLE
constexpr uint32_t kErrorNotReady = 21;           // ERROR_NOT_READY
constexpr uint32_t kErrorFileExists = 80;         // ERROR_FILE_EXISTS
constexpr uint32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorDiskFull = 112;          // ERROR_DISK_FULL
constexpr uint32_t kErrorSharingViolation = 32;   // ERROR_SHARING_VIOLATION

// The record an API error carries.
struct SystemCode : errors::Detail {
  explicit SystemCode(uint32_t c) : code(c) {}
  uint32_t code;
};

// An error for a system code: the system's message text and a SystemCode detail.
errors::Error SystemError(uint32_t code);

// The system code anywhere in an error's chain, or 0.
uint32_t SystemCodeOf(const errors::Error& err);

class VirtualDiskApi {
 public:
  virtual ~VirtualDiskApi() = default;

  // CreateVirtualDisk with the storage type all zero (the format follows the
  // extension), access mask 0, flags 0 (dynamically expanding) and version-2
  // parameters holding only MaximumSize (bytes). A file already at `path` is
  // ERROR_FILE_EXISTS.
  virtual Result<VirtualDiskHandle> CreateVirtualDisk(const std::string& path, uint64_t maximumSize) = 0;

  // OpenVirtualDisk read-write with version-2 parameters all zero.
  virtual Result<VirtualDiskHandle> OpenVirtualDisk(const std::string& path) = 0;

  // AttachVirtualDisk with no security descriptor, provider flags 0 and no parameters.
  virtual errors::Error AttachVirtualDisk(VirtualDiskHandle h, uint32_t flags) = 0;

  // DetachVirtualDisk with flags 0 and provider flags 0.
  virtual errors::Error DetachVirtualDisk(VirtualDiskHandle h) = 0;

  // GetVirtualDiskPhysicalPath ("\\.\PhysicalDriveN"), the text up to the first
  // zero of the 256-unit buffer. Empty or an error while the attach settles.
  virtual Result<std::string> GetVirtualDiskPhysicalPath(VirtualDiskHandle h) = 0;

  // CloseHandle.
  virtual errors::Error CloseHandle(VirtualDiskHandle h) = 0;
};

}  // namespace winhost
