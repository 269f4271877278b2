// Windows Management Instrumentation, as the disk code uses it: a session on a
// namespace of the local machine, simple WQL queries, objects by path, the
// ASSOCIATORS query, refresh, property reads and method calls with positional
// arguments. Only what the COM interfaces of WMI can give is promised here.
//
//   auto mgr = host.NewWmiSessionManager();          // then mgr->GetLocalSession(ns)
//   auto disks = session->Query("SELECT * FROM MSFT_Disk WHERE Number = '1'");
//   auto rv = disks->front()->Invoke("Online", {});   // 32-bit return value
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace winhost {

// A property value or a method argument. std::monostate is an absent value
// (a NULL property, or an argument left out of a positional call). WMI hands
// CIM char16 and sint16 over as int16_t, uint32/sint32 as int32_t; uint64 is
// only used for arguments (sizes).
using Variant = std::variant<std::monostate, bool, int16_t, int32_t, uint64_t, std::string>;

// One object of a WMI class as read at query (or refresh) time.
class WmiInstance {
 public:
  virtual ~WmiInstance() = default;

  virtual std::string ClassName() const = 0;

  // The property's value as last read; an unknown name is an error.
  virtual Result<Variant> GetProperty(const std::string& name) = 0;

  // Re-reads the object in place. An object that no longer exists is an error.
  virtual errors::Error Refresh() = 0;

  // Calls a method with positional arguments (missing ones as std::monostate).
  // The result is the method's 32-bit return value; a non-zero value is not an
  // error at this level. The error is for a call that could not be made.
  virtual Result<int32_t> Invoke(const std::string& method, const std::vector<Variant>& args) = 0;

  // Gives the object back. Idempotent; the destructor releases one not yet released.
  virtual void Release() = 0;
};

using WmiInstancePtr = std::unique_ptr<WmiInstance>;

class WmiSession {
 public:
  virtual ~WmiSession() = default;

  // Connects; false without error when the session reports not connected.
  virtual Result<bool> Connect() = 0;

  // "SELECT * FROM Class" with an optional "WHERE Property = 'value'".
  virtual Result<std::vector<WmiInstancePtr>> Query(const std::string& wql) = 0;

  // The object at `path` ("Class.Key=\"v\",Key2=1") in `ns` on `host`.
  virtual Result<WmiInstancePtr> GetObject(const std::string& host, const std::string& ns,
                                           const std::string& path) = 0;

  // Any query text (used for "ASSOCIATORS OF {path} WHERE ...") in `ns` on `host`.
  virtual Result<std::vector<WmiInstancePtr>> RawQuery(const std::string& host, const std::string& ns,
                                                       const std::string& query) = 0;

  // Ends the session. Idempotent; also done by the destructor.
  virtual void Close() = 0;
};

class WmiSessionManager {
 public:
  virtual ~WmiSessionManager() = default;
  // A session on `ns` of the local machine, not yet connected.
  virtual Result<std::unique_ptr<WmiSession>> GetLocalSession(const std::string& ns) = 0;
  // Gives the manager back (sessions it made stay usable). Idempotent.
  virtual void Release() = 0;
};

}  // namespace winhost
