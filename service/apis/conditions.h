// The cluster-lifecycle condition shared by the release platform's resources,
// the object reference lists they hold, and their field tables.
#pragma once

#include <string>
#include <vector>

#include "platform/kube/object.h"

namespace apis {

struct Condition {
  std::string Type;                // "type"
  std::string Status;              // "status": "True", "False" or "Unknown"
  std::string Severity;            // "severity", omitted when empty
  std::string LastTransitionTime;  // "lastTransitionTime" (RFC 3339 text)
  std::string Reason;              // "reason", omitted when empty
  std::string Message;             // "message", omitted when empty
};

using Conditions = std::vector<Condition>;

}  // namespace apis

FIELDS_DECLARE(apis::Condition);
