// The cluster-lifecycle condition shared by the release platform's resources,
// and its JSON decoding.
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

// Reads the "conditions" member of a status object (absent or null: none).
errors::Error DecodeConditions(simdjson::dom::object status, Conditions& out, std::string_view owner);

// Reads a list of {"name": ...} references.
template <typename Ref>
errors::Error DecodeNameRefs(simdjson::dom::object obj, std::string_view key, std::vector<Ref>& out,
                             std::string_view field) {
  simdjson::dom::array arr;
  bool found = false;
  if (auto err = kube::json::Array(obj, key, arr, found, field)) return err;
  if (!found) return {};
  out.reserve(arr.size());
  for (auto e : arr) {
    simdjson::dom::object o;
    if (auto err = kube::json::AsObject(e, o, field)) return err;
    Ref r;
    if (auto err = kube::json::String(o, "name", r.Name, field)) return err;
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace apis
